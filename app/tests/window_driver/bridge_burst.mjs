// A burst through the window's bridge: many concurrent calls of mixed commands from the page while the
// backend streams numbered messages that reach the page as events, with a ping timed over and over during
// it. Shared by the window test (which checks the outcome) and the window bench (which also times it).
import { NODE_ID, STREAM_EVENT } from './bridge_peer.mjs';
import { fail } from './webdriver.mjs';

const HARDWARE = { cpu: 'test cpu', memory: 16, gpu: 'none', gpuMemory: 0 };
const number = (v) => typeof v === 'number' && Number.isFinite(v);
const record = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// The mix, called round-robin: [how, name, argument, check of the answer]. `electron` calls go through the
// page's channel names, `shell` calls name the native command; `null` as check means a rejection as text.
export const MIX = [
  ['electron', 'agent:ping', null, (v) => v === 'pong'],
  ['electron', 'agent:getCurrentState', null, (v) => record(v) && v.wsConnected === true && v.nodeId === NODE_ID],
  ['electron', 'onboarding:getState', null, (v) => record(v) && v.completed === true],
  ['electron', 'dashboard:getSystemMetrics', null, (v) => record(v) && Number.isInteger(v.cpuCores) && number(v.memoryPercent)],
  ['electron', 'onboarding:recommendModels', HARDWARE, (v) => Array.isArray(v) && v.length === 1 && v[0].recommended === true],
  ['electron', 'dashboard:getOllamaStatus', null, (v) => record(v) && typeof v.running === 'boolean' && Array.isArray(v.models)],
  ['shell', 'x', {}, null],
];

// Waits, up to `limitMs`, for the agent to be connected as the page's native side reports it.
export async function agentConnected(session, limitMs) {
  const state = await session.script(`
    const [limit, done] = [arguments[0], arguments[arguments.length - 1]];
    const until = Date.now() + limit;
    (async function check() {
      const state = await window.__HALVARO_SHELL__.invoke('agent_get_current_state', {}).catch(() => null);
      if ((state && state.wsConnected === true) || Date.now() > until) return done(state);
      setTimeout(check, 50); // polls the native state
    })();`, [limitMs], limitMs + 5_000);
  if (state?.wsConnected !== true) fail(`the agent did not connect: ${JSON.stringify(state)}`);
}

// Starts listening for the streamed events; returns once the listener is in place.
export async function listenForStream(session) {
  await session.script(`
    const [name, done] = [arguments[0], arguments[arguments.length - 1]];
    const state = { next: 0, count: 0, wrong: 0, firstWrong: null };
    state.stop = window.__HALVARO_SHELL__.listen('agent:event', ({ payload }) => {
      if (!payload || payload.event !== name) return;
      const seq = payload.payload && payload.payload.seq;
      if (seq !== state.next && state.wrong++ === 0) state.firstWrong = { expected: state.next, got: seq };
      state.next = (typeof seq === 'number' ? seq : state.next) + 1;
      state.count += 1;
    });
    window.__bridgeStream = state;
    done(true);`, [STREAM_EVENT]);
}

// Runs `calls` calls at once and pings until they have all settled and `events` more streamed events have
// arrived, or `limitMs` passes, or (with `stallMs`) nothing has moved for that long: no event arrived and no
// call settled. `push()` starts the stream. Resolves with what the page saw.
//
// The burst runs in the page on its own, and the driver only looks in now and then with scripts that return
// at once: while a driver script is pending, WebKit holds back the native side's calls into the page, so a
// script that waited for the burst would throttle the very events it counts.
export async function runBurst(session, { calls, events, limitMs, stallMs = null, push }) {
  const mix = MIX.map(([how, name, arg]) => [how, name, arg]);
  await session.script(`
    const [mix, calls, events, limitMs, stallMs, done] = arguments;
    const stream = window.__bridgeStream;
    const burst = { target: stream.count + events, first: stream.count, started: performance.now(),
                    settled: new Uint16Array(calls), outcomes: new Array(calls), pending: calls, pings: [],
                    finished: false, complete: false, stalled: false, elapsedMs: 0 };
    const moved = { at: burst.started, count: stream.count, pending: calls };
    window.__bridgeBurst = burst;
    const call = ([how, name, arg]) => how === 'shell'
      ? window.__HALVARO_SHELL__.invoke(name, arg)
      : (arg === null ? window.electron.invoke(name) : window.electron.invoke(name, arg));
    for (let i = 0; i < calls; ++i) {
      const entry = mix[i % mix.length];
      const settle = (outcome) => { burst.settled[i] += 1; burst.outcomes[i] = outcome; burst.pending -= 1; };
      call(entry).then((value) => settle({ value: value === undefined ? 'undefined' : value }),
                       (error) => settle({ rejected: true, type: typeof error, text: String(error) }));
    }
    (async function ping() {
      while (!burst.finished) {
        const t0 = performance.now();
        const answer = await window.electron.invoke('agent:ping').catch((error) => 'error: ' + error);
        burst.pings.push({ ms: performance.now() - t0, ok: answer === 'pong' });
        await new Promise((resolve) => setTimeout(resolve, 5)); // paces the probe, not a wait for an outcome
      }
    })();
    (function check() {
      const now = performance.now();
      if (stream.count !== moved.count || burst.pending !== moved.pending) {
        Object.assign(moved, { at: now, count: stream.count, pending: burst.pending });
      }
      const complete = burst.pending === 0 && stream.count >= burst.target;
      const stalled = stallMs !== null && now - moved.at > stallMs;
      if (complete || stalled || now - burst.started > limitMs) {
        burst.finished = true;
        burst.complete = complete;
        burst.stalled = !complete && stalled;
        burst.elapsedMs = now - burst.started;
        return;
      }
      setTimeout(check, 5); // polls the page's own counters
    })();
    done(true);`, [mix, calls, events, limitMs, stallMs]);
  await push();
  const until = Date.now() + limitMs + 10_000;
  for (;;) {
    const finished = await session.script('arguments[0](window.__bridgeBurst.finished)');
    if (finished) break;
    if (Date.now() > until) fail('the page did not end its burst');
    await new Promise((resolve) => setTimeout(resolve, 100)); // between looks into the page
  }
  const seen = await session.script(`
    const done = arguments[arguments.length - 1];
    const burst = window.__bridgeBurst;
    const stream = window.__bridgeStream;
    done({ complete: burst.complete, stalled: burst.stalled, elapsedMs: burst.elapsedMs, outcomes: Array.from(burst.outcomes),
           settled: Array.from(burst.settled), events: stream.count - burst.first, wrongOrder: stream.wrong,
           firstWrong: stream.firstWrong, pings: burst.pings });`);
  return { ...seen, stallMs };
}

// What went wrong in a burst, as text; empty when every call was answered once, with its own command's
// answer, and every event arrived once, in order.
export function burstFaults(seen, { calls, events }) {
  const faults = [];
  if (seen.stalled) {
    faults.push(`the burst stopped after ${Math.round(seen.elapsedMs)} ms: no event arrived and no call settled for ${seen.stallMs} ms`);
  } else if (!seen.complete) {
    faults.push(`the burst did not finish within its bound after ${Math.round(seen.elapsedMs)} ms`);
  }
  const unanswered = seen.settled.filter((n) => n === 0).length;
  const twice = seen.settled.filter((n) => n > 1).length;
  if (unanswered > 0) faults.push(`${unanswered} of ${calls} calls unanswered`);
  if (twice > 0) faults.push(`${twice} calls answered more than once`);
  const wrong = [];
  seen.outcomes.forEach((outcome, i) => {
    if (outcome === null || outcome === undefined) return;
    const [, name, , check] = MIX[i % MIX.length];
    const right = check === null
      ? outcome.rejected === true && outcome.type === 'string' && outcome.text === `Command ${name} not found`
      : outcome.rejected !== true && check(outcome.value);
    if (!right) wrong.push(`call ${i} (${name}) gave ${JSON.stringify(outcome).slice(0, 200)}`);
  });
  if (wrong.length > 0) faults.push(`${wrong.length} wrong answers, first: ${wrong.slice(0, 3).join('; ')}`);
  if (seen.events !== events) faults.push(`${seen.events} of ${events} events arrived`);
  if (seen.wrongOrder > 0) {
    faults.push(`${seen.wrongOrder} events out of order, first: ${JSON.stringify(seen.firstWrong)}`);
  }
  const failedPings = seen.pings.filter((p) => !p.ok).length;
  if (failedPings > 0) faults.push(`${failedPings} pings failed`);
  if (seen.pings.length === 0) faults.push('no ping was answered during the burst');
  return faults;
}
