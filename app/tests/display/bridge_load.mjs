// The window's bridge under load: 1,000 concurrent calls of mixed commands from the page while the fake
// backend streams 10,000 messages that the agent's bridge turns into page events. Every call must be
// answered once, with its own command's answer; every event must arrive once, in order; a ping must keep
// being answered. Only the outcome is checked here; the times are the window bench's.
//
// Its pace is the agent's in the sanitizer build, which is not optimised: each backend message, call or ping
// costs the agent's runtime threads about a millisecond of processor time there (the read path's Asio and
// Beast code unoptimised, a fifth of it in the sanitizer's own runtime), and on a loaded machine those threads
// wait for a processor longer than they run, so the events arrive at 250 to 700 a second while the window and
// the page are mostly idle: the burst took 14 to 46 s measured, and over 30 s in the test command. So it is bounded by its progress: it ends once no event
// has arrived and no call settled for STALL_MS (as after a lost event or an unanswered call), and at LIMIT_MS
// in all.
// Usage: node bridge_load.mjs <program>
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { agentConnected, burstFaults, listenForStream, runBurst } from '../window_driver/bridge_burst.mjs';
import { BridgePeer, configuredNode } from '../window_driver/bridge_peer.mjs';
import { fail, report, withWindow } from '../window_driver/webdriver.mjs';

const [program] = process.argv.slice(2);
const CALLS = 1_000;
const EVENTS = 10_000;
const STALL_MS = 15_000;
const LIMIT_MS = 150_000;

report('bridge_load', async () => {
  if (!program) fail('usage: bridge_load.mjs <program>');
  const peer = await new BridgePeer().start();
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-bridge-'));
  try {
    await withWindow({ program, still: true, env: configuredNode(home, peer) }, async (session) => {
      await agentConnected(session, 20_000);
      await listenForStream(session);
      const seen = await runBurst(session, {
        calls: CALLS,
        events: EVENTS,
        limitMs: LIMIT_MS,
        stallMs: STALL_MS,
        push: () => peer.push(EVENTS),
      });
      const faults = burstFaults(seen, { calls: CALLS, events: EVENTS });
      if (faults.length > 0) fail(faults.join('; '));
      console.log(`bridge_load: ${CALLS} calls and ${EVENTS} events in ${Math.round(seen.elapsedMs)} ms, ` +
                  `${seen.pings.length} pings`);
    });
  } finally {
    await peer.close();
    rmSync(home, { recursive: true, force: true });
  }
});
