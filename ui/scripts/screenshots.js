// @ts-check
// Photographs the built page (run `npm run build` first) against the fake native side, into ui/screenshots/
// (not kept in the repository): every screen empty and full at the window's usual size, the dashboard and
// the frame also at the window's minimum. Usage: npm run screenshots
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { emit, launchBrowser, openPage, startServer } from '../tests/e2e/harness.js';
import { fullNode } from '../tests/e2e/node-answers.js';
import { shootOnboarding } from './onboarding-screenshots.js';

const OUT = fileURLToPath(new URL('../screenshots/', import.meta.url));

const USUAL = { width: 1400, height: 900 };
const MINIMUM = { width: 1000, height: 700 };

/** @typedef {import('../tests/e2e/harness.js').Answer} Answer */
/** @typedef {import('playwright-core').Page} Page */

const tasks = {
  stats: {},
  tasks: [
    { id: 'task-7f3a91', taskType: 'chat', status: 'completed', processingTimeMs: 2340, rewardAmount: '0.25', completedAt: '2024-05-01T10:04:00Z' },
    { id: 'task-52c0de', taskType: 'embedding', status: 'processing', createdAt: '2024-05-01T10:03:00Z' },
    { _id: 'task-11b8e4', modelName: 'llama3', status: 'failed', createdAt: '2024-05-01T10:01:00Z' },
    { id: 'task-90aa17', taskType: 'completion', status: 'completed', processingTimeMs: 812, rewardAmount: 0.1, completedAt: '2024-05-01T09:58:00Z' },
    { id: 'task-3c4d5e', taskType: 'chat', status: 'rejected', createdAt: '2024-05-01T09:55:00Z' },
    { id: 'task-e1f2a3', taskType: 'chat', status: 'completed', processingTimeMs: 1530, completedAt: '2024-05-01T09:51:00Z' },
  ],
};

/** A node that has not registered yet, whose agent is not connected and whose engine is not running. */
function emptyNode() {
  return /** @type {Record<string, Answer>} */ ({
    ...fullNode(),
    agent_get_current_state: { value: { meta: {}, nodeId: null, nodeName: '', wsConnected: false } },
    wallet_get_reward_stats: { value: { data: { totalEarned: 0 }, ok: true } },
    dashboard_get_ollama_status: { value: { installed: false, models: [], running: false } },
    dashboard_get_hardware_specs: { reject: 'no hardware' },
    onboarding_get_hardware: { reject: 'no hardware' },
    dashboard_get_system_metrics: { pending: true },
    models_list: { value: [] },
  });
}

/** A node with work behind it. */
function busyNode() {
  return /** @type {Record<string, Answer>} */ ({
    ...fullNode(),
    dashboard_get_recent_tasks: { value: tasks },
    wallet_get_reward_stats: { value: { data: { totalEarned: 12.5 }, ok: true } },
  });
}

/**
 * Goes to a screen through the side bar once the frame has restored the agent's state.
 * @param {string} link
 */
const viaSideBar = (link) => /** @param {Page} page */ async (page) => {
  await page.getByRole('link', { name: link, exact: true }).click();
  await page.waitForTimeout(600);
};

/**
 * @type {{ name: string, path: string, answers: Record<string, Answer>, sizes: { width: number, height: number }[],
 *   act?: (page: Page) => Promise<void> }[]}
 */
const SHOTS = [
  { name: 'dashboard-empty', path: '#/', answers: emptyNode(), sizes: [USUAL, MINIMUM] },
  { name: 'dashboard-full', path: '#/', answers: busyNode(), sizes: [USUAL, MINIMUM] },
  {
    name: 'dashboard-card-hover',
    path: '#/',
    answers: busyNode(),
    sizes: [USUAL],
    act: (page) => page.locator('.cyber-card').first().hover(),
  },
  { name: 'wallet-empty', path: '#/wallet', answers: emptyNode(), sizes: [USUAL] },
  {
    name: 'wallet-full',
    path: '#/',
    answers: busyNode(),
    sizes: [USUAL],
    act: async (page) => {
      await viaSideBar('Wallet')(page);
      await page.locator('[data-test="toggle-import"]').click();
      await page.locator('[data-test="import-key"]').fill('0x1234');
      await page.locator('[data-test="import-submit"]').click();
      await page.locator('[data-test="import-error"]').waitFor();
    },
  },
  { name: 'metrics-empty', path: '#/metrics', answers: emptyNode(), sizes: [USUAL] },
  { name: 'metrics-full', path: '#/metrics', answers: busyNode(), sizes: [USUAL] },
  { name: 'tasks-empty', path: '#/tasks', answers: emptyNode(), sizes: [USUAL] },
  { name: 'tasks-full', path: '#/tasks', answers: busyNode(), sizes: [USUAL] },
  {
    name: 'logs-empty',
    path: '#/logs',
    answers: emptyNode(),
    sizes: [USUAL],
    act: (page) => page.locator('[data-test="logs-clear"]').click(),
  },
  {
    name: 'logs-full',
    path: '#/',
    answers: fullNode(),
    sizes: [USUAL],
    act: async (page) => {
      await page.locator('[data-test="version-badge"]').waitFor();
      await viaSideBar('Logs')(page);
      for (const [event, payload] of /** @type {[string, unknown][]} */ ([
        ['ws:disconnected', {}],
        ['ws:connected', {}],
        ['task:started', { taskId: 'task-52c0de', task: { type: 'embedding' } }],
        ['task:completed', { taskId: 'task-7f3a91', task: { type: 'chat' }, durationMs: 2340 }],
        ['task:rejected', { taskId: 'task-3c4d5e' }],
      ])) {
        await emit(page, 'agent:event', { event, payload });
        await page.waitForTimeout(50);
      }
    },
  },
  { name: 'settings-empty', path: '#/settings', answers: emptyNode(), sizes: [USUAL] },
  { name: 'settings-full', path: '#/settings', answers: busyNode(), sizes: [USUAL] },
];

await mkdir(OUT, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
try {
  for (const shot of SHOTS) {
    for (const viewport of shot.sizes) {
      const { page, errors, close } = await openPage(browser, shot.answers, { viewport });
      try {
        await page.goto(server.url + shot.path);
        await page.waitForFunction((p) => location.hash === p, shot.path);
        await page.evaluate(() => document.fonts.ready);
        if (shot.act) await shot.act(page);
        // Let the route fade and the first answers settle.
        await page.waitForTimeout(800);
        const file = `${OUT}${shot.name}-${viewport.width}x${viewport.height}.png`;
        await page.screenshot({ path: file });
        console.log(errors.length ? `${file} (page errors: ${errors.join('; ')})` : file);
      } finally {
        await close();
      }
    }
  }
  await shootOnboarding(browser, server, OUT);
} finally {
  await browser.close();
  await server.close();
}
