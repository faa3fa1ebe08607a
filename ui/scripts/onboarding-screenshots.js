// @ts-check
// Photographs each phase of the onboarding flow at the window's usual size: the page's clock is faked, the
// native side is scripted step by step and the local engine's port refuses every request.
import { completedNode, emit, openPage, setAnswer, settle } from '../tests/e2e/harness.js';

const VIEWPORT = { width: 1400, height: 900 };
const MiB = 2 ** 20;

const HARDWARE = { cpu: 'AMD Ryzen 7 5800X (16 cores)', gpu: 'NVIDIA GeForce RTX 3060', gpuMemory: 12, memory: 31.9 };
const MISSING = { installed: false, models: [], running: false };
/** @param {string[]} names */
const running = (...names) => ({ installed: true, models: names.map((name) => ({ name, size: 0 })), running: true });
const CHOICE = [{ name: 'qwen2.5:7b', reason: 'Most popular 7B model, excellent multilingual and coding ability', recommended: true, size: '4.7 GB' }];

/** @returns {Record<string, import('../tests/e2e/harness.js').Answer>} */
function firstStart() {
  return {
    ...completedNode(),
    onboarding_get_state: { value: { completed: false } },
    onboarding_get_hardware: { value: HARDWARE },
    onboarding_check_ollama: { value: MISSING },
    onboarding_recommend_models: { value: CHOICE },
    onboarding_install_engine: { pending: true },
    onboarding_pull_model: { pending: true },
    wallet_get_native_balance: { value: { data: { balance: '0', freeMode: true }, ok: true } },
    onboarding_complete: { pending: true },
  };
}

/**
 * @param {import('playwright-core').Browser} browser
 * @param {{ url: string }} server
 * @param {string} outDir
 */
export async function shootOnboarding(browser, server, outDir) {
  /** @type {string[]} */
  const files = [];

  /**
   * @param {import('playwright-core').Page} page
   * @param {string} name
   * @param {string[]} errors
   */
  const shoot = async (page, name, errors) => {
    await page.evaluate(() => document.fonts.ready);
    // Bars glide over 300 ms; that runs on the real clock.
    await page.waitForTimeout(500);
    const file = `${outDir}onboarding-${name}-${VIEWPORT.width}x${VIEWPORT.height}.png`;
    await page.screenshot({ path: file });
    console.log(errors.length ? `${file} (page errors: ${errors.join('; ')})` : file);
    files.push(file);
  };

  // The whole first start: engine missing, installed, model downloaded, finishing.
  {
    const { page, errors, close } = await openPage(browser, firstStart(), { viewport: VIEWPORT, clock: true });
    try {
      await page.goto(server.url);
      await page.getByRole('heading', { name: 'Setting up your node…' }).waitFor();
      await shoot(page, '1-welcome', errors);

      await page.clock.runFor(800);
      await page.locator('[data-test="install-engine"]').waitFor();
      await shoot(page, '2-engine-missing', errors);

      await page.locator('[data-test="install-engine"]').click();
      await emit(page, 'onboarding:installProgress', { stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' });
      await emit(page, 'onboarding:installProgress', { stage: 'starting', percent: 80, detail: 'Starting Ollama server...' });
      await page.locator('[data-test="install-detail"]').filter({ hasText: 'Starting Ollama server...' }).waitFor();
      await shoot(page, '3-installing-engine', errors);

      await setAnswer(page, 'onboarding_check_ollama', { value: running('llama3') });
      await emit(page, 'onboarding:installProgress', { stage: 'done', percent: 100, detail: 'Ollama installed' });
      await settle(page, 'onboarding_install_engine', { success: true });
      await page.clock.runFor(3000);
      await page.locator('[data-test="install-model"]').waitFor();
      await shoot(page, '4-model-choice', errors);

      await page.locator('[data-test="install-model"]').click();
      await page.locator('[data-test="download-status"]').waitFor();
      await shoot(page, '5-preparing-download', errors);

      await emit(page, 'onboarding:pullProgress', { status: 'pulling 2bada8a74506', total: 4683 * MiB, completed: 1400 * MiB, percent: 29 });
      await page.clock.runFor(1200);
      await emit(page, 'onboarding:pullProgress', { status: 'pulling 2bada8a74506', total: 4683 * MiB, completed: 1412 * MiB, percent: 30 });
      await page.locator('[data-test="download-figures"]').filter({ hasText: 'MB/s' }).waitFor();
      await shoot(page, '6-downloading', errors);

      await setAnswer(page, 'onboarding_check_ollama', { value: running('llama3', 'qwen2.5:7b') });
      await settle(page, 'onboarding_pull_model', { success: true });
      await page.locator('[data-test="step-complete"][data-status="active"]').waitFor();
      await shoot(page, '7-finishing', errors);

      await setAnswer(page, 'onboarding_get_state', { value: { completed: true } });
      await settle(page, 'onboarding_complete', null);
      await page.locator('[data-test="step-complete"][data-status="done"]').waitFor();
      await shoot(page, '8-done', errors);
    } finally {
      await close();
    }
  }

  // Failures: an engine install that fails, and a failed save with the wallet step's error line.
  {
    const { page, errors, close } = await openPage(browser, firstStart(), { viewport: VIEWPORT, clock: true });
    try {
      await page.goto(server.url);
      await page.clock.runFor(800);
      await page.locator('[data-test="install-engine"]').click();
      await settle(page, 'onboarding_install_engine', { error: 'failed to run Ollama installer', success: false });
      await page.locator('[data-test="step-aiModel"] [data-test="retry"]').waitFor();
      await shoot(page, '9-install-failed', errors);
    } finally {
      await close();
    }
  }
  {
    const { page, errors, close } = await openPage(
      browser,
      {
        ...firstStart(),
        onboarding_check_ollama: { value: running('qwen2.5:7b') },
        wallet_get_native_balance: { reject: 'wallet unavailable' },
        onboarding_complete: { reject: 'writing config to /home/user/.config/halvaro/config.json' },
      },
      { viewport: VIEWPORT, clock: true },
    );
    try {
      await page.goto(server.url);
      await page.clock.runFor(800);
      await page.locator('[data-test="step-complete"] [data-test="retry"]').waitFor();
      await shoot(page, '10-finalize-failed', errors);
    } finally {
      await close();
    }
  }
  return files;
}
