// @ts-check
// A first start of the built page in headless Chromium: the fake native side, and the page's own read of the
// local engine routed to a fake that never leaves the browser.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { calledTimes, callsOf, commands, completedNode, engineReply, openPage, setAnswer, settle, sharedSession } from './harness.js';

const session = sharedSession();

describe('onboarding', () => {
  test('a first start with the engine and its model in place ends on the dashboard without a press', async () => {
    const engineBody = { models: [{ name: 'qwen2.5:7b', size: 4683087332, modified_at: '2024-05-01T10:00:00Z' }] };
    const { page, errors, aborted, engineRequests, close } = await openPage(
      session.browser,
      {
        ...completedNode(),
        onboarding_get_state: { value: { completed: false } },
        onboarding_get_hardware: { value: { cpu: 'AMD Ryzen 7 5800X (16 cores)', gpu: 'NVIDIA GeForce RTX 3060', gpuMemory: 12, memory: 31.9 } },
        // The native check did not see the engine serving; the page's own read does.
        onboarding_check_ollama: { value: { installed: true, models: [], running: false } },
        onboarding_recommend_models: {
          value: [{ name: 'qwen2.5:7b', reason: 'Most popular 7B model, excellent multilingual and coding ability', recommended: true, size: '4.7 GB' }],
        },
        wallet_get_native_balance: { value: { data: { balance: '0', freeMode: true }, ok: true } },
        onboarding_complete: { pending: true },
      },
      { engine: (route) => engineReply(route, engineBody) },
    );
    try {
      await page.goto(session.server.url);
      await page.getByRole('heading', { name: 'Setting up your node…', exact: true }).waitFor({ timeout: 10_000 });
      assert.equal(await page.evaluate(() => location.hash), '#/onboarding');

      await calledTimes(page, 'onboarding_complete', 1);
      const rows = page.locator('[data-test^="step-"]');
      assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-status'))), [
        'done',
        'done',
        'done',
        'done',
        'active',
      ]);
      assert.deepEqual(await page.locator('[data-test="detail"]').allInnerTexts(), [
        'Ready',
        '31.9 GB RAM',
        'qwen2.5:7b ready',
        'Skipped (FREE_MODE)',
      ]);
      assert.deepEqual(await page.locator('[data-test="hardware"] dd').allInnerTexts(), [
        'AMD Ryzen 7 5800X (16 cores)',
        '31.9 GB',
        'NVIDIA GeForce RTX 3060',
        '12 GB',
      ]);
      assert.deepEqual(engineRequests, ['/api/tags']);
      assert.deepEqual((await callsOf(page, 'onboarding_complete')).map((/** @type {any} */ c) => c.args), [
        { selectedModel: 'qwen2.5:7b' },
      ]);
      assert.equal(await page.locator('[data-test="install-engine"], [data-test="install-model"]').count(), 0);

      await setAnswer(page, 'onboarding_get_state', { value: { completed: true } });
      await settle(page, 'onboarding_complete', null);
      await page.locator('[data-test="step-complete"] [data-test="detail"]').filter({ hasText: 'Done' }).waitFor();
      await page.getByRole('heading', { name: 'Dashboard', exact: true }).waitFor({ timeout: 10_000 });
      assert.equal(await page.evaluate(() => location.hash), '#/');
      assert.equal(await page.locator('aside').count(), 1);

      const called = await commands(page);
      // The flow's own calls, up to its completion; the dashboard it lands on makes calls of its own.
      const flow = called
        .slice(0, called.indexOf('onboarding_complete') + 1)
        .filter((/** @type {string} */ c) => !['onboarding_get_state', 'agent_get_current_state', 'dashboard_get_recent_tasks', 'wallet_get_reward_stats'].includes(c));
      assert.deepEqual(flow, [
        'onboarding_get_hardware',
        'onboarding_check_ollama',
        'onboarding_recommend_models',
        'wallet_get_native_balance',
        'onboarding_complete',
      ]);
      assert.deepEqual(aborted, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
