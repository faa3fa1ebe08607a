// @ts-check
// The built page in headless Chromium against a fake native side.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { builtFiles, calledTimes, commands, completedNode, emit, openPage, setAnswer, settle, sharedSession, waitInPage } from './harness.js';

const session = sharedSession();

/** The heading each route's screen shows. */
const HEADINGS = /** @type {Record<string, string>} */ ({
  '#/': 'Dashboard',
  '#/wallet': 'Wallet',
  '#/metrics': 'System Metrics',
  '#/tasks': 'Tasks',
  '#/logs': 'Logs',
  '#/settings': 'Settings',
  '#/onboarding': 'Setting up your node…',
});

/**
 * Waits until the screen of `hash` is shown and the address shows `hash`.
 * @param {import('playwright-core').Page} page
 * @param {string} hash
 */
async function shown(page, hash) {
  await page.getByRole('heading', { name: HEADINGS[hash], exact: true }).waitFor({ timeout: 10_000 });
  await waitInPage(page, (h) => location.hash === h, hash, 10_000);
}

/**
 * The texts of the dashboard's recent-task rows' ids.
 * @param {import('playwright-core').Page} page
 */
function taskIds(page) {
  return page.locator('[data-test="recent-tasks"] [data-test="task-id"]').allTextContents();
}

describe('route guard', () => {
  /** @type {[string, import('./harness.js').Answer, string, string][]} */
  const table = [
    ['onboarding not completed sends the wallet to onboarding', { value: { completed: false } }, '#/wallet', '#/onboarding'],
    ['onboarding not completed sends the dashboard to onboarding', { value: { completed: false } }, '#/', '#/onboarding'],
    ['an answer without completed counts as not completed', { value: {} }, '#/settings', '#/onboarding'],
    ['a completed onboarding lets the wallet pass', { value: { completed: true } }, '#/wallet', '#/wallet'],
    ['a completed onboarding leaves the onboarding route alone', { value: { completed: true } }, '#/onboarding', '#/onboarding'],
    ['a failed call lets the navigation pass', { reject: 'state unavailable' }, '#/tasks', '#/tasks'],
    ['no result (null) lets the navigation pass', { value: null }, '#/logs', '#/logs'],
  ];

  for (const [name, answer, start, end] of table) {
    test(name, async () => {
      const { page, errors, close } = await openPage(session.browser, { ...completedNode(), onboarding_get_state: answer });
      try {
        await page.goto(session.server.url + start);
        await shown(page, end);
        if (start !== end) {
          assert.equal(await page.getByRole('heading', { name: HEADINGS[start], exact: true }).count(), 0);
        }
        // The blank layout has neither side bar nor top bar.
        const blank = end === '#/onboarding';
        assert.equal(await page.locator('aside').count(), blank ? 0 : 1);
        assert.equal(await page.locator('header').count(), blank ? 0 : 1);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  test('every navigation ends on onboarding until it is completed, then navigations pass', async () => {
    const { page, errors, close } = await openPage(session.browser, {
      ...completedNode(),
      onboarding_get_state: { value: { completed: false } },
    });
    try {
      await page.goto(session.server.url + '#/');
      await shown(page, '#/onboarding');
      const asked = (await commands(page)).filter((c) => c === 'onboarding_get_state').length;

      await page.evaluate(() => {
        location.hash = '#/tasks';
      });
      await calledTimes(page, 'onboarding_get_state', asked + 1);
      await shown(page, '#/onboarding');
      assert.equal(await page.getByRole('heading', { name: 'Tasks', exact: true }).count(), 0);

      await setAnswer(page, 'onboarding_get_state', { value: { completed: true } });
      await page.evaluate(() => {
        location.hash = '#/tasks';
      });
      await shown(page, '#/tasks');
      await page.getByRole('link', { name: 'Wallet' }).first().click();
      await shown(page, '#/wallet');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('page frame', () => {
  test('shows the version badge and the node fields once the restore has answered', async () => {
    const { page, errors, close } = await openPage(session.browser, {
      ...completedNode(),
      agent_get_current_state: { pending: true },
    });
    try {
      await page.goto(session.server.url);
      await shown(page, '#/');
      await calledTimes(page, 'agent_get_current_state', 1);
      assert.equal(await page.locator('[data-test="version-badge"]').count(), 0);
      assert.equal(await page.locator('[data-test="node-id"]').innerText(), 'Waiting for server...');
      assert.equal(await page.locator('[data-test="connection-badge"]').innerText(), 'Disconnected');

      await settle(page, 'agent_get_current_state', {
        meta: { version: '0.2.2' },
        nodeId: '4f9a1c2e7b3d8a61',
        nodeName: 'Node-workstation',
        wsConnected: true,
      });
      await page.locator('[data-test="version-badge"]').waitFor();
      assert.equal(await page.locator('[data-test="version-badge"]').innerText(), 'v0.2.2');
      assert.equal(await page.locator('[data-test="node-id"]').innerText(), '4f9a1c2e7b3d8a61');
      assert.equal(await page.locator('[data-test="node-name"]').innerText(), 'Node-workstation');
      assert.equal(await page.locator('[data-test="connection-badge"]').innerText(), 'Connected');
      assert.equal(await page.locator('[data-test="balance"]').innerText(), '12.5 QVX');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('the 10 s poll replaces the entries made from events', async () => {
    const { page, errors, close } = await openPage(session.browser, completedNode(), { clock: true });
    try {
      await page.goto(session.server.url);
      await shown(page, '#/');
      await calledTimes(page, 'dashboard_get_recent_tasks', 1);
      // The installed clock follows the real one until it is paused; on a loaded machine the steps below can
      // take longer than the period, and the poll would replace the entries before they are read.
      await page.clock.pauseAt(Date.now() + 1_000);

      await emit(page, 'agent:event', { event: 'task:started', payload: { taskId: 'ev-1' } });
      await emit(page, 'agent:event', { event: 'task:completed', payload: { task: { id: 'ev-2', type: 'chat' }, durationMs: 1200 } });
      await page.locator('[data-test="recent-tasks"] li').nth(1).waitFor();
      assert.deepEqual(await taskIds(page), ['ev-2', 'ev-1']);

      await setAnswer(page, 'dashboard_get_recent_tasks', {
        value: { stats: {}, tasks: [{ id: 'b-1', status: 'completed' }, { _id: 'b-2', status: 'processing' }] },
      });
      await page.clock.runFor(10_000);
      await calledTimes(page, 'dashboard_get_recent_tasks', 2);
      await waitInPage(
        page,
        () => document.querySelector('[data-test="recent-tasks"] [data-test="task-id"]')?.textContent === 'b-1',
        undefined,
        10_000,
      );
      assert.deepEqual(await taskIds(page), ['b-1', 'b-2']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test('loads only its three files, asks nothing outside loopback, and still has its fonts', async () => {
    const files = await builtFiles();
    assert.equal(files.length, 3, `built: ${files.join(', ')}`);
    assert.ok(files.includes('index.html'));
    assert.ok(files.some((f) => /^assets\/main-[\w-]+\.js$/.test(f)));
    assert.ok(files.some((f) => /^assets\/main-[\w-]+\.css$/.test(f)));
    const { page, aborted, errors, close } = await openPage(session.browser, completedNode());
    const before = session.server.requested.length;
    try {
      await page.goto(session.server.url);
      await shown(page, '#/');
      await page.locator('[data-test="node-id"]').filter({ hasText: '4f9a1c2e7b3d8a61' }).waitFor();
      const faces = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].map((f) => `${f.family.replace(/["']/g, '')}:${f.status}`);
      });
      assert.ok(faces.includes('Inter:loaded'), `faces: ${faces.join(', ')}`);
      assert.ok(faces.includes('JetBrains Mono:loaded'), `faces: ${faces.join(', ')}`);
      assert.ok(await page.evaluate(() => getComputedStyle(document.body).fontFamily.startsWith('Inter')));

      const paths = session.server.requested.slice(before);
      assert.equal(paths.length, 3, `requested: ${paths.join(', ')}`);
      assert.equal(paths.filter((p) => p === '/').length, 1);
      assert.equal(paths.filter((p) => /^\/assets\/main-[\w-]+\.css$/.test(p)).length, 1);
      assert.equal(paths.filter((p) => /^\/assets\/main-[\w-]+\.js$/.test(p)).length, 1);
      assert.deepEqual(aborted, []);

      // The harness really cuts the page off from everything but loopback.
      const outside = await page.evaluate(() =>
        fetch('https://fonts.example.com/inter.css').then(
          () => 'reached',
          () => 'blocked',
        ),
      );
      assert.equal(outside, 'blocked');
      assert.deepEqual(aborted, ['https://fonts.example.com/inter.css']);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('theme', () => {
  test('a card under the pointer lifts by 2 px and its highlight band crosses it; utilities beat theme classes', async () => {
    const { page, errors, close } = await openPage(session.browser, completedNode());
    try {
      await page.goto(session.server.url);
      await shown(page, '#/');
      const card = page.locator('.cyber-card').first();
      const look = () =>
        card.evaluate((el) => ({
          transform: getComputedStyle(el).transform,
          band: parseFloat(getComputedStyle(el, '::before').left),
          width: el.clientWidth,
        }));

      const resting = await look();
      assert.equal(resting.transform, 'none');
      assert.equal(Math.round(resting.band), -Math.round(resting.width));

      await card.hover();
      await waitInPage(
        page,
        () => getComputedStyle(/** @type {Element} */ (document.querySelector('.cyber-card'))).transform === 'matrix(1, 0, 0, 1, 0, -2)',
        undefined,
        5_000,
      );
      await waitInPage(
        page,
        () => {
          const el = /** @type {Element} */ (document.querySelector('.cyber-card'));
          return Math.round(parseFloat(getComputedStyle(el, '::before').left)) === Math.round(el.clientWidth);
        },
        undefined,
        5_000,
      );

      await page.mouse.move(1, 1);
      await waitInPage(
        page,
        () => {
          const el = /** @type {Element} */ (document.querySelector('.cyber-card'));
          return Math.round(parseFloat(getComputedStyle(el, '::before').left)) === -Math.round(el.clientWidth);
        },
        undefined,
        5_000,
      );

      // The side bar's own faint right border, set by a utility, wins over the glass panel's border.
      const border = await page.locator('aside').evaluate((el) => getComputedStyle(el).borderRightColor);
      assert.equal(border, 'rgba(255, 255, 255, 0.05)');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
