// @ts-check
// Photographs the built page (run `npm run build` first) against the fake native side, at the window's usual
// size and at its minimum, into ui/screenshots/ (not kept in the repository). Usage: npm run screenshots
import { mkdir } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { completedNode, launchBrowser, openPage, startServer } from '../tests/e2e/harness.js';
import { shootOnboarding } from './onboarding-screenshots.js';

const OUT = fileURLToPath(new URL('../screenshots/', import.meta.url));

const SIZES = [
  { width: 1400, height: 900 },
  { width: 1000, height: 700 },
];

const tasks = {
  stats: {},
  tasks: [
    { id: 'task-7f3a91', taskType: 'chat', status: 'completed', processingTimeMs: 2340, completedAt: '2024-05-01T10:04:00Z' },
    { id: 'task-52c0de', taskType: 'embedding', status: 'processing', createdAt: '2024-05-01T10:03:00Z' },
    { _id: 'task-11b8e4', modelName: 'llama3', status: 'failed', createdAt: '2024-05-01T10:01:00Z' },
  ],
};

/** @type {{ name: string, path: string, answers: Record<string, import('../tests/e2e/harness.js').Answer>, hover?: string }[]} */
const SHOTS = [
  {
    name: 'frame',
    path: '#/',
    answers: { ...completedNode(), dashboard_get_recent_tasks: { value: tasks } },
  },
  {
    name: 'frame-card-hover',
    path: '#/',
    answers: { ...completedNode(), dashboard_get_recent_tasks: { value: tasks } },
    hover: '.cyber-card',
  },
  {
    name: 'frame-disconnected',
    path: '#/settings',
    answers: {
      ...completedNode(),
      agent_get_current_state: { value: { meta: {}, nodeId: null, nodeName: 'Node-workstation', wsConnected: false } },
      wallet_get_reward_stats: { value: { data: { totalEarned: 0 }, ok: true } },
    },
  },
];

await mkdir(OUT, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
try {
  for (const shot of SHOTS) {
    for (const viewport of SIZES) {
      const { page, errors, close } = await openPage(browser, shot.answers, { viewport });
      try {
        await page.goto(server.url + shot.path);
        await page.waitForFunction((p) => location.hash === p, shot.path);
        if (shot.hover) await page.locator(shot.hover).first().hover();
        await page.evaluate(() => document.fonts.ready);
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
