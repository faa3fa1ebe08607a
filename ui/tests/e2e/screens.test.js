// @ts-check
// The six screens of the built page in headless Chromium, against the fake native side and a fake local
// engine that the harness routes the page's own engine requests to.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calledTimes, callsOf, commands, emit, engineReply, openPage, setAnswer, settle, sharedSession, waitInPage } from './harness.js';
import { ENGINE_MODELS, fullNode } from './node-answers.js';

const session = sharedSession();

/** @typedef {import('./harness.js').Answer} Answer */
/** @typedef {import('playwright-core').Page} Page */

/**
 * Waits until the screen with the heading `title` is shown.
 * @param {Page} page
 * @param {string} title
 */
function shown(page, title) {
  return page.getByRole('heading', { name: title, exact: true }).waitFor({ timeout: 10_000 });
}

/**
 * Opens the page at "#/" and waits until the frame has restored the agent's state, then goes to `title`'s
 * screen through the side bar, so that the screen opens on a settled shared state.
 * @param {Page} page
 * @param {string} link
 * @param {string} title
 */
async function openFromSideBar(page, link, title) {
  await page.goto(session.server.url + '#/');
  await shown(page, 'Dashboard');
  await page.locator('[data-test="version-badge"]').waitFor({ timeout: 10_000 });
  await page.getByRole('link', { name: link, exact: true }).click();
  await shown(page, title);
}

/**
 * Leaves the page's recent tasks as they are now: every later ask for them stays unanswered. The frame asks
 * again every 10 s and replaces the entries made from events with the backend's list, and on a loaded machine
 * a test that checks those entries can outlast the period.
 * @param {Page} page
 */
function holdRecentTasks(page) {
  return setAnswer(page, 'dashboard_get_recent_tasks', { pending: true });
}

/**
 * The trimmed texts of every element matching `selector`.
 * @param {Page} page
 * @param {string} selector
 */
async function texts(page, selector) {
  return (await page.locator(selector).allInnerTexts()).map((t) => t.trim());
}

/**
 * Waits until the element matching `selector` reads `text`.
 * @param {Page} page
 * @param {string} selector
 * @param {string} text
 */
function reads(page, selector, text) {
  return page.locator(selector).filter({ hasText: text }).first().waitFor({ timeout: 10_000 });
}

/**
 * Collects the page's console lines.
 * @param {Page} page
 */
function consoleLines(page) {
  /** @type {string[]} */
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  return lines;
}

describe('dashboard', () => {
  test('a refused engine status falls back to the engine itself, a failed hardware call to the onboarding one', async () => {
    const { page, errors, engineRequests, close } = await openPage(
      session.browser,
      {
        ...fullNode(),
        dashboard_get_ollama_status: { reject: 'engine status unavailable' },
        dashboard_get_hardware_specs: { reject: 'hardware unavailable' },
        onboarding_get_hardware: { value: { cpu: 'Intel Core i7-12700', gpu: '', gpuMemory: 0, memory: 31.9 } },
      },
      { engine: (route) => engineReply(route, ENGINE_MODELS) },
    );
    const lines = consoleLines(page);
    try {
      await page.goto(session.server.url + '#/');
      await shown(page, 'Dashboard');
      await reads(page, '[data-test="engine-badge"]', 'Running');
      assert.deepEqual(await texts(page, '[data-test="engine-models"] li span'), ['qwen2.5:7b', '4.4 GB', 'llama3.2:3b', '1.9 GB']);
      assert.deepEqual(engineRequests, ['/api/tags']);
      assert.ok(lines.some((l) => l.startsWith('[Dashboard] IPC getOllamaStatus failed:')), lines.join('\n'));

      await page.locator('[data-test="hardware-tiles"]').waitFor();
      assert.deepEqual(await texts(page, '[data-test="hardware-tiles"] dd'), ['Intel Core i7-12700', '31.9 GB', 'None', 'N/A']);
      assert.equal(await page.locator('[data-test="hardware-tiles"] dd').first().getAttribute('title'), 'Intel Core i7-12700');
      const asked = await commands(page);
      assert.ok(asked.indexOf('dashboard_get_hardware_specs') < asked.indexOf('onboarding_get_hardware'));
      assert.equal(await page.locator('[data-test="wallet-waiting"]').innerText(), 'Waiting for registration');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a native answer with running false shows "Not Detected" without asking the engine', async () => {
    const { page, errors, engineRequests, close } = await openPage(
      session.browser,
      { ...fullNode(), dashboard_get_ollama_status: { value: { installed: false, models: [], running: false } } },
      { engine: (route) => engineReply(route, ENGINE_MODELS) },
    );
    try {
      await page.goto(session.server.url + '#/');
      await reads(page, '[data-test="engine-badge"]', 'Not Detected');
      assert.equal(
        await page.locator('[data-test="engine-note"]').innerText(),
        'The AI engine is required for inference. Please ensure it is installed and running.',
      );
      // The refresh asks the native side again, and still not the engine.
      await setAnswer(page, 'dashboard_get_ollama_status', { value: { installed: true, models: [], running: true } });
      await page.locator('[data-test="engine-refresh"]').click();
      await reads(page, '[data-test="engine-badge"]', 'Running');
      assert.equal(await page.locator('[data-test="engine-note"]').innerText(), 'AI engine is running but no models installed.');
      assert.deepEqual(engineRequests, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('an engine that answers after 3 s is abandoned: "Not Detected"', async () => {
    /** @type {import('playwright-core').Route[]} */
    const held = [];
    const { page, errors, engineRequests, close } = await openPage(
      session.browser,
      { ...fullNode(), dashboard_get_ollama_status: { value: null } },
      { clock: true, engine: (route) => void held.push(route) },
    );
    try {
      // The installed clock follows the real one until it is paused; on a loaded machine the page can take
      // longer than the engine's 3 s to show the card, so the check would be abandoned before it is seen.
      await page.clock.pauseAt(Date.now() + 1_000);
      await page.goto(session.server.url + '#/');
      await shown(page, 'Dashboard');
      await waitInPage(page, () => document.querySelector('[data-test="engine-card"]')?.textContent?.includes('Checking AI engine status...'));
      while (held.length === 0) await page.waitForTimeout(10);
      await page.clock.runFor(3_000);
      await reads(page, '[data-test="engine-badge"]', 'Not Detected');
      await engineReply(/** @type {import('playwright-core').Route} */ (held[0]), ENGINE_MODELS).catch(() => {});
      await page.clock.runFor(1_000);
      assert.equal(await page.locator('[data-test="engine-badge"]').innerText(), 'Not Detected');
      assert.deepEqual(engineRequests, ['/api/tags']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the banner and the status badge follow the connection events; figures and rows follow the tasks', async () => {
    const { page, errors, close } = await openPage(session.browser, fullNode());
    try {
      await page.goto(session.server.url + '#/');
      await reads(page, '[data-test="node-status"]', 'Online');
      await calledTimes(page, 'dashboard_get_recent_tasks', 1);
      await holdRecentTasks(page);
      assert.equal(await page.locator('[data-test="connection-banner"]').count(), 0);

      await emit(page, 'agent:event', { event: 'ws:reconnecting', payload: {} });
      await page.locator('[data-test="connection-banner"]').waitFor();
      assert.match(await page.locator('[data-test="connection-banner"]').innerText(), /Not connected to the network/);
      assert.equal(await page.locator('[data-test="node-status"]').innerText(), 'Offline / Reconnecting');
      assert.equal(await page.locator('[data-test="connection-badge"]').innerText(), 'Disconnected');

      await emit(page, 'agent:event', { event: 'ws:connected', payload: {} });
      await page.locator('[data-test="connection-banner"]').waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-test="node-status"]').innerText(), 'Online');

      await emit(page, 'agent:event', { event: 'task:started', payload: { taskId: 'run-1', task: { type: 'chat' } } });
      await emit(page, 'agent:event', { event: 'task:completed', payload: { task: { id: 'done-1', type: 'chat' }, durationMs: 2340 } });
      await emit(page, 'agent:event', { event: 'task:rejected', payload: { taskId: 'bad-1' } });
      await page.locator('[data-test="recent-tasks"] li').nth(2).waitFor();
      assert.deepEqual(await texts(page, '[data-test="task-figures"] .metric-glow'), ['1', '1', '2.3s']);
      assert.equal(await page.locator('[data-test="task-figures"] .badge-glow').innerText(), '+1');
      assert.deepEqual(await texts(page, '[data-test="recent-tasks"] [data-test="task-badge"]'), ['Failed', 'Completed', 'Running']);
      assert.match(await page.locator('[data-test="recent-tasks"] li').nth(1).innerText(), /Type: chat\s+Duration: 2\.3s/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('tasks', () => {
  test('counts and lists the tasks with its own badge table, and follows every event', async () => {
    const { page, errors, close } = await openPage(session.browser, {
      ...fullNode(),
      dashboard_get_recent_tasks: {
        value: { stats: {}, tasks: [{ id: 'b-1', status: 'completed', taskType: 'chat', processingTimeMs: 1200 }, { id: 'b-2', status: 'failed' }] },
      },
    });
    try {
      await openFromSideBar(page, 'Tasks', 'Tasks');
      await page.locator('[data-test="task-history"] li').nth(1).waitFor();
      await holdRecentTasks(page);
      const counts = () => texts(page, '[data-test="task-counts"] p.text-2xl');
      assert.deepEqual(await counts(), ['2', '0', '1', '0']);
      assert.deepEqual(await texts(page, '[data-test="task-badge"]'), ['Completed', 'Rejected']);
      assert.match(await page.locator('[data-test="task-history"] li').first().innerText(), /Type: chat\s+Duration: 1200ms/);

      await emit(page, 'agent:event', { event: 'task:started', payload: { taskId: 'e-1' } });
      await emit(page, 'agent:event', { event: 'task:rejected', payload: { taskId: 'e-2' } });
      await page.locator('[data-test="task-history"] li').nth(3).waitFor();
      assert.deepEqual(await counts(), ['4', '1', '1', '1']);
      assert.deepEqual(await texts(page, '[data-test="task-badge"]'), ['Rejected', 'Running', 'Completed', 'Rejected']);
      assert.match(await page.locator('[data-test="task-history"] li').nth(1).innerText(), /Type: unknown/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('logs', () => {
  /** @param {Page} page */
  const messages = (page) => texts(page, '[data-test="log-message"]');

  test('opens with its lines and writes one line per transition', async () => {
    const { page, errors, close } = await openPage(session.browser, fullNode());
    try {
      await openFromSideBar(page, 'Logs', 'Logs');
      assert.deepEqual(await messages(page), ['Log viewer initialized', 'Agent status: Connected', 'Node ID: 4f9a1c2e7b3d8a61']);

      await emit(page, 'agent:event', { event: 'ws:disconnected', payload: {} });
      await reads(page, '[data-test="log-line"]', 'WebSocket disconnected');
      await emit(page, 'agent:event', { event: 'ws:error', payload: {} }); // already disconnected
      await emit(page, 'agent:event', { event: 'ws:connected', payload: {} });
      await reads(page, '[data-test="log-line"]', 'WebSocket connected to backend');
      await emit(page, 'agent:event', { event: 'task:started', payload: { taskId: 't-1', task: { type: 'chat' } } });
      await reads(page, '[data-test="log-line"]', 'Task started: t-1 (chat)');
      await emit(page, 'agent:event', { event: 'task:completed', payload: { taskId: 't-1' } }); // already listed
      await emit(page, 'agent:event', { event: 'task:completed', payload: { taskId: 't-2' } });
      await reads(page, '[data-test="log-line"]', 'Task completed: t-2 (unknown)');
      assert.deepEqual((await messages(page)).slice(3), [
        'WebSocket disconnected',
        'WebSocket connected to backend',
        'Task started: t-1 (chat)',
        'Task completed: t-2 (unknown)',
      ]);
      const time = await page.locator('[data-test="log-line"] span').first().innerText();
      assert.match(time, /\d{1,2}:\d{2}:\d{2}/);
      assert.match(await page.locator('[data-test="log-line"]').first().innerText(), /INFO/);

      // Leaving loses every line; coming back starts again.
      await page.getByRole('link', { name: 'Tasks', exact: true }).click();
      await shown(page, 'Tasks');
      await page.getByRole('link', { name: 'Logs', exact: true }).click();
      await shown(page, 'Logs');
      assert.deepEqual(await messages(page), ['Log viewer initialized', 'Agent status: Connected', 'Node ID: 4f9a1c2e7b3d8a61']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('holds at most 500 lines and scrolls to the newest only while auto-scroll is on', async () => {
    const { page, errors, close } = await openPage(session.browser, fullNode());
    try {
      await openFromSideBar(page, 'Logs', 'Logs');
      // 300 disconnections and reconnections, each in an update of its own: 600 lines after the opening three.
      await page.evaluate(async () => {
        const fake = /** @type {any} */ (window).__fake;
        for (let i = 0; i < 300; i++) {
          fake.emit('agent:event', { event: 'ws:disconnected', payload: {} });
          await new Promise((resolve) => setTimeout(resolve, 0));
          fake.emit('agent:event', { event: 'ws:connected', payload: {} });
          await new Promise((resolve) => setTimeout(resolve, 0));
        }
      });
      const view = page.locator('[data-test="log-view"]');
      await waitInPage(page, () => document.querySelectorAll('[data-test="log-line"]').length === 500, undefined, 10_000);
      const all = await messages(page);
      assert.equal(all[0], 'WebSocket disconnected');
      assert.equal(all.at(-1), 'WebSocket connected to backend');
      const atBottom = () => view.evaluate((el) => Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 2);
      await waitInPage(
        page,
        () => {
          const el = /** @type {HTMLElement} */ (document.querySelector('[data-test="log-view"]'));
          return el.scrollHeight > el.clientHeight && Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 2;
        },
        undefined,
        5_000,
      );

      await page.locator('[data-test="logs-autoscroll"]').click();
      assert.equal(await page.locator('[data-test="logs-autoscroll"]').innerText(), 'Auto-scroll OFF');
      await view.evaluate((el) => {
        el.scrollTop = 0;
      });
      await emit(page, 'agent:event', { event: 'ws:disconnected', payload: {} });
      await waitInPage(page, () => document.querySelector('[data-test="log-view"] [data-test="log-line"]:last-child')?.textContent?.includes('WebSocket disconnected'));
      assert.equal(await view.evaluate((el) => el.scrollTop), 0);
      assert.equal(await page.locator('[data-test="log-line"]').count(), 500);

      await page.locator('[data-test="logs-autoscroll"]').click();
      assert.equal(await view.evaluate((el) => el.scrollTop), 0); // turning it on does not scroll by itself
      await emit(page, 'agent:event', { event: 'ws:connected', payload: {} });
      await waitInPage(page, () => {
        const el = /** @type {HTMLElement} */ (document.querySelector('[data-test="log-view"]'));
        return Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) <= 2;
      });
      assert.ok(await atBottom());

      await page.locator('[data-test="logs-clear"]').click();
      await page.locator('[data-test="logs-empty"]').waitFor();
      assert.match(await page.locator('[data-test="logs-empty"]').innerText(), /No logs yet/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('system metrics', () => {
  test('shows its initial values before the first answer', async () => {
    const { page, errors, close } = await openPage(session.browser, {
      ...fullNode(),
      dashboard_get_system_metrics: { pending: true },
      dashboard_get_ollama_status: { pending: true },
    });
    try {
      await page.goto(session.server.url + '#/metrics');
      await shown(page, 'System Metrics');
      const cores = await page.evaluate(() => navigator.hardwareConcurrency);
      assert.equal(await page.locator('[data-test="cpu-figure"]').innerText(), '0%');
      assert.equal(await page.locator('[data-test="cpu-cores"]').innerText(), `${cores} cores available`);
      assert.equal(await page.locator('[data-test="memory-figure"]').innerText(), '0 GB');
      assert.equal(await page.locator('[data-test="memory-line"]').innerText(), '0 / 0 GB (0%)');
      assert.equal(await page.locator('[data-test="engine-state"]').innerText(), 'Offline');
      assert.equal(await page.locator('[data-test="engine-models"]').innerText(), 'N/A');
      assert.match(await page.locator('[data-test="engine-card"]').innerText(), /Local AI/);
      assert.match(await page.locator('[data-test="network-card"]').innerText(), /127\.0\.0\.1:6000/);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the poll starts after both first loads, runs every 5 s and stops when the screen is left', async () => {
    const { page, errors, close } = await openPage(
      session.browser,
      { ...fullNode(), dashboard_get_ollama_status: { pending: true } },
      { clock: true },
    );
    try {
      await page.goto(session.server.url + '#/metrics');
      await shown(page, 'System Metrics');
      await calledTimes(page, 'dashboard_get_ollama_status', 1);
      await reads(page, '[data-test="cpu-figure"]', '23.4%');
      // The installed clock follows the real one until it is paused; on a loaded machine the steps below can
      // take seconds, and the poll would run once more than the clock is moved on.
      await page.clock.pauseAt(Date.now() + 1_000);
      await page.clock.runFor(12_000);
      assert.equal((await callsOf(page, 'dashboard_get_system_metrics')).length, 1, 'no poll while the engine query is out');

      const settledAt = await page.evaluate(() => {
        /** @type {any} */ (window).__fake.settle('dashboard_get_ollama_status', { installed: true, models: [{ name: 'qwen2.5:7b' }], running: true });
        return Date.now();
      });
      await reads(page, '[data-test="engine-models"]', 'qwen2.5:7b');
      await page.clock.runFor(12_000);
      const at = (await callsOf(page, 'dashboard_get_system_metrics')).map((c) => c.at);
      assert.equal(at.length, 3);
      const first = /** @type {number} */ (at[1]) - settledAt;
      assert.ok(first >= 5_000 && first < 5_500, `first poll ${first} ms after both loads`);
      assert.equal(/** @type {number} */ (at[2]) - /** @type {number} */ (at[1]), 5_000);
      assert.equal((await callsOf(page, 'dashboard_get_ollama_status')).length, 1);

      await setAnswer(page, 'dashboard_get_system_metrics', { value: { cpuCores: 32, cpuPercent: 137.5, memoryPercent: 41.2, memoryTotalGb: 63.9, memoryUsedGb: 26.3 } });
      await page.clock.runFor(5_000);
      await reads(page, '[data-test="cpu-figure"]', '137.5%');
      const track = await page.locator('[data-test="cpu-bar"]').evaluate((el) => ({
        fill: el.style.width,
        track: /** @type {HTMLElement} */ (el.parentElement).clientWidth,
      }));
      assert.equal(track.fill, '100%');

      // The screen change runs on the page's timers.
      await page.clock.resume();
      await page.getByRole('link', { name: 'Tasks', exact: true }).click();
      await waitInPage(page, () => location.hash === '#/tasks');
      await shown(page, 'Tasks');
      const left = (await callsOf(page, 'dashboard_get_system_metrics')).length;
      await page.clock.runFor(30_000);
      assert.equal((await callsOf(page, 'dashboard_get_system_metrics')).length, left, 'no calls after leaving');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  /** @type {[string, Answer, string[], string, string][]} */
  const engineTable = [
    ['an empty engine answer changes nothing and does not ask the engine', { value: null }, [], 'Offline', 'N/A'],
    ['a refused engine-status call asks the engine itself', { reject: 'engine status unavailable' }, ['/api/tags'], 'Online', 'qwen2.5:7b, llama3.2:3b'],
    ['a native answer with running false stays offline', { value: { installed: false, models: [{ name: 'x' }], running: false } }, [], 'Offline', 'N/A'],
  ];
  for (const [name, answer, requests, state, models] of engineTable) {
    test(name, async () => {
      const { page, errors, engineRequests, close } = await openPage(
        session.browser,
        { ...fullNode(), dashboard_get_ollama_status: answer },
        { engine: (route) => engineReply(route, ENGINE_MODELS) },
      );
      try {
        await page.goto(session.server.url + '#/metrics');
        await shown(page, 'System Metrics');
        await calledTimes(page, 'dashboard_get_ollama_status', 1);
        await reads(page, '[data-test="engine-state"]', state);
        await reads(page, '[data-test="engine-models"]', models);
        assert.deepEqual(engineRequests, requests);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
});

describe('wallet', () => {
  test('shows the fixed answers, and the import ends with "Import failed" without the key leaving the page', async () => {
    const { page, errors, close } = await openPage(session.browser, {
      ...fullNode(),
      wallet_get_reward_stats: { value: { data: { totalEarned: 0.123456789 }, ok: true } },
    });
    const lines = consoleLines(page);
    try {
      await openFromSideBar(page, 'Wallet', 'Wallet');
      await page.locator('[data-test="total-earned"]').waitFor();
      assert.equal(await page.locator('[data-test="wallet-none"]').innerText(), 'No wallet found. It will be created automatically when the agent starts.');
      assert.equal(await page.locator('[data-test="total-earned"]').innerText(), '0.123456789');
      assert.equal(await page.locator('[data-test="tasks-done"]').innerText(), '0');
      assert.equal(await page.locator('[data-test="avg-reward"]').innerText(), '0 QVX');
      assert.equal(await page.locator('[data-test="success-rate"]').innerText(), '—');
      assert.equal(await page.locator('[data-test="gas-balance"]').innerText(), '0');
      await page.locator('[data-test="free-mode"]').waitFor();
      assert.match(await page.locator('[data-test="free-mode"]').innerText(), /Blockchain is disabled \(FREE_MODE\)\./);
      assert.match(await page.locator('[data-test="bound-node"]').innerText(), /Node-workstation\s+4f9a1c2e7b3d8a61\s+Online/);

      const exported = page.waitForEvent('console', {
        predicate: (m) => m.text() === '[ipc-shim] Unknown channel: wallet:exportKey',
        timeout: 10_000,
      });
      await page.locator('[data-test="show-key"]').click();
      await exported;
      assert.equal(await page.locator('[data-test="show-key"]').innerText(), 'Show Private Key');

      await page.locator('[data-test="toggle-import"]').click();
      const field = page.locator('[data-test="import-key"]');
      assert.equal(await field.getAttribute('type'), 'password');
      assert.equal(await field.getAttribute('autocomplete'), 'off');
      assert.equal(await field.getAttribute('spellcheck'), 'false');
      assert.ok(await page.locator('[data-test="import-submit"]').isDisabled());
      await field.fill('0xfeedfacecafe');
      await page.locator('[data-test="import-submit"]').click();
      await reads(page, '[data-test="import-error"]', 'Import failed');
      assert.equal(await page.locator('[data-test="import-panel"]').count(), 1);
      assert.equal(await field.inputValue(), '0xfeedfacecafe');

      await page.locator('[data-test="import-cancel"]').click();
      await page.locator('[data-test="toggle-import"]').click();
      assert.equal(await page.locator('[data-test="import-key"]').inputValue(), '');
      assert.equal(await page.locator('[data-test="import-error"]').count(), 0);

      // The three channels the bridge lacks never reach the native side, and the key is never written out.
      const asked = await commands(page);
      assert.ok(!asked.some((c) => /stake|export|import/.test(c)), asked.join(', '));
      assert.ok(lines.includes('[ipc-shim] Unknown channel: wallet:importKey'), lines.join('\n'));
      assert.ok(!lines.some((l) => l.includes('0xfeedfacecafe')));

      // Refresh Earnings shows the loading view until the answer comes.
      await setAnswer(page, 'wallet_get_reward_stats', { pending: true });
      await page.locator('[data-test="refresh-earnings"]').click();
      await reads(page, '[data-test="earnings-card"]', 'Loading rewards...');
      await settle(page, 'wallet_get_reward_stats', { data: { totalEarned: 7 }, ok: true });
      await reads(page, '[data-test="total-earned"]', '7');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('a key typed into the field is gone after leaving the screen', async () => {
    const { page, errors, close } = await openPage(session.browser, fullNode());
    try {
      await openFromSideBar(page, 'Wallet', 'Wallet');
      await page.locator('[data-test="toggle-import"]').click();
      await page.locator('[data-test="import-key"]').fill('0xfeedfacecafe');
      await page.getByRole('link', { name: 'Settings', exact: true }).click();
      await shown(page, 'Settings');
      assert.equal(await page.locator('input[type="password"]').count(), 0);
      await page.getByRole('link', { name: 'Wallet', exact: true }).first().click();
      await shown(page, 'Wallet');
      await page.locator('[data-test="toggle-import"]').click();
      assert.equal(await page.locator('[data-test="import-key"]').inputValue(), '');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('settings', () => {
  test('a non-empty model list shows the installed models; an empty one the not-running view', async () => {
    const { page, errors, close } = await openPage(session.browser, fullNode());
    try {
      await openFromSideBar(page, 'Settings', 'Settings');
      await page.locator('[data-test="models-installed"]').waitFor();
      assert.deepEqual(await texts(page, '[data-test="models-installed"] li p'), ['qwen2.5:7b', '4.4 GB', 'llama3.2', '1.9 GB']);
      assert.equal(await page.locator('[data-test="connection-state"]').innerText(), 'Connected');
      assert.equal(await page.locator('[data-test="settings-node-id"]').innerText(), '4f9a1c2e7b3d8a61');
      assert.equal(await page.locator('[data-test="settings-version"]').innerText(), 'v0.2.2');

      await setAnswer(page, 'models_list', { value: [] });
      await page.locator('[data-test="models-refresh"]').click();
      await page.locator('[data-test="models-not-running"]').waitFor();
      assert.match(await page.locator('[data-test="models-not-running"]').innerText(), /AI engine is not running\. Start the AI engine, then refresh\./);

      await setAnswer(page, 'models_list', { pending: true });
      await page.locator('[data-test="models-refresh"]').click();
      await reads(page, '[data-test="models-loading"]', 'Loading installed models…');
      await settle(page, 'models_list', [{ name: 'phi3:mini', size: 0, modified_at: '' }]);
      await page.locator('[data-test="models-installed"]').waitFor();
      assert.deepEqual(await texts(page, '[data-test="models-installed"] li p'), ['phi3:mini']);

      await emit(page, 'agent:event', { event: 'ws:disconnected', payload: {} });
      await reads(page, '[data-test="connection-state"]', 'Disconnected');
      assert.equal(
        await page.locator('[data-test="connection-note"]').innerText(),
        'Unable to reach the backend server. Please check your network connection.',
      );
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
