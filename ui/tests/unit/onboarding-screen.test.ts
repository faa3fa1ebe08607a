// The onboarding screen as the page mounts it: the real bridge over a fake native side, the engine read
// routed to a fake, a memory-history router, and fake timers.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryHistory, type Router } from 'vue-router';
import { installPageBridge } from '../../src/bridge/page-bridge';
import { createSharedState, type ScreenState } from '../../src/frame/shared-state';
import { createAppRouter } from '../../src/router';
import Onboarding from '../../src/screens/Onboarding.vue';
import { FakeEngine } from './fake-engine';
import { FakeShell } from './fake-shell';

const MISSING = { installed: false, models: [], running: false };
const RUNNING = (...names: string[]) => ({ installed: true, models: names.map((name) => ({ name, size: 0 })), running: true });
const CHOICE = [{ name: 'qwen2.5:3b', reason: 'Best quality-to-size ratio, fits comfortably in 8 GB systems', recommended: true, size: '1.9 GB' }];

function nativeSide(): FakeShell {
  return new FakeShell()
    .answer('onboarding_get_state', { completed: false })
    .answer('onboarding_get_hardware', { cpu: 'Intel Core i7-12700 (20 cores)', gpu: 'NVIDIA GeForce RTX 4070', gpuMemory: 12, memory: 31.8 })
    .answer('onboarding_check_ollama', RUNNING('qwen2.5:3b'))
    .answer('onboarding_recommend_models', CHOICE)
    .answer('wallet_get_native_balance', { data: { balance: '0', freeMode: true }, ok: true })
    .answer('onboarding_complete', null);
}

let wrapper: VueWrapper | undefined;
let engine: FakeEngine;

async function show(shell: FakeShell): Promise<{ router: Router; view: VueWrapper }> {
  installPageBridge(window, shell);
  const router = createAppRouter(createMemoryHistory());
  await router.push('/onboarding');
  wrapper = mount(Onboarding, { props: { state: createSharedState() as ScreenState }, global: { plugins: [router] } });
  return { router, view: wrapper };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await flushPromises();
}

const row = (view: VueWrapper, key: string) => view.get(`[data-test="step-${key}"]`);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  engine = new FakeEngine();
  vi.stubGlobal('fetch', engine.fetch);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('onboarding screen', () => {
  it('shows the heading, five numbered rows with the first one current, and the closing note', async () => {
    const { view } = await show(nativeSide());
    expect(view.get('h1').text()).toBe('Setting up your node…');
    expect(view.text()).toContain("We'll handle hardware detection, AI model setup and wallet. No input required.");
    expect(view.text()).toContain('This window will close automatically once setup is complete.');
    const rows = view.findAll('[data-test^="step-"]');
    expect(rows.map((r) => r.get('[data-test="title"]').text())).toEqual([
      'Welcome',
      'Detecting hardware',
      'AI Model',
      'Funding operator wallet',
      'Finishing up',
    ]);
    expect(rows.map((r) => r.get('[data-test="message"]').text())).toEqual([
      'Preparing your node setup',
      'Reading CPU, RAM and GPU specs',
      'Installing AI engine and downloading model',
      'Sending a tiny gas drip so you can stake',
      'Saving config and starting the agent',
    ]);
    expect(rows[0]?.classes()).toContain('bg-cyber-blue-500/10');
    expect(rows[0]?.find('.animate-spin').exists()).toBe(true);
    expect(rows[1]?.classes()).not.toContain('bg-cyber-blue-500/10');
    expect(rows.slice(1).map((r) => r.get('.rounded-full').text())).toEqual(['2', '3', '4', '5']);
    expect(rows[1]?.get('[data-test="title"]').classes()).toContain('text-text-tertiary');
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ['the machine as described', { cpu: 'Intel Core i7-12700 (20 cores)', gpu: 'NVIDIA GeForce RTX 4070', gpuMemory: 12, memory: 31.8 }, ['CPU', 'Intel Core i7-12700 (20 cores)', 'RAM', '31.8 GB', 'GPU', 'NVIDIA GeForce RTX 4070', 'VRAM', '12 GB']],
    ['empty figures with their stand-ins', { cpu: '', gpu: '', gpuMemory: 0, memory: 0 }, ['CPU', '—', 'RAM', '0 GB', 'GPU', 'None', 'VRAM', '0 GB']],
  ])('a done hardware step shows %s', async (_name, hardware, pairs) => {
    const shell = nativeSide().answer('onboarding_get_hardware', hardware);
    shell.defer('onboarding_check_ollama');
    const { view } = await show(shell);
    expect(row(view, 'hardware').find('[data-test="hardware"]').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    const grid = row(view, 'hardware').get('[data-test="hardware"]');
    expect(grid.findAll('dt, dd').map((e) => e.text())).toEqual(pairs);
    expect(row(view, 'welcome').get('[data-test="detail"]').text()).toBe('Ready');
    expect(row(view, 'welcome').find('.bg-emerald-500').exists()).toBe(true);
    expect(row(view, 'aiModel').classes()).toContain('bg-cyber-blue-500/10');
  });

  // Regression: a long processor name was cut with no tooltip, so its core count could not be read.
  it('a cut hardware value carries its whole text as a tooltip', async () => {
    const cpu = 'AMD Ryzen Threadripper PRO 7995WX 96-Cores with an unusually long brand string (192 cores)';
    const shell = nativeSide().answer('onboarding_get_hardware', { cpu, gpu: 'NVIDIA RTX 6000 Ada', gpuMemory: 48, memory: 511.7 });
    shell.defer('onboarding_check_ollama');
    const { view } = await show(shell);
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    const values = row(view, 'hardware').get('[data-test="hardware"]').findAll('dd');
    expect(values.map((e) => e.attributes('title'))).toEqual([cpu, '511.7 GB', 'NVIDIA RTX 6000 Ada', '48 GB']);
  });

  it('offers "Install AI Engine" while the engine is missing and shows the install progress in its place', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING);
    const install = shell.defer('onboarding_install_engine');
    const { view } = await show(shell);
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    const ai = () => row(view, 'aiModel');
    expect(ai().get('[data-test="message"]').text()).toBe('AI engine not detected — click Install to set up');
    expect(ai().get('[data-test="install-engine"]').text()).toBe('Install AI Engine');
    expect(ai().text()).toContain('Ollama (required)');

    await ai().get('[data-test="install-engine"]').trigger('click');
    await settle();
    expect(ai().find('[data-test="install-engine"]').exists()).toBe(false);
    expect(ai().get('[data-test="bar"]').attributes('style')).toContain('width: 0%');
    expect(ai().get('[data-test="install-detail"]').text()).toBe('Preparing…');
    expect(ai().get('[data-test="message"]').text()).toBe('Downloading and installing AI engine…');

    shell.emit('onboarding:installProgress', { stage: 'starting', percent: 80, detail: 'Starting Ollama server...' });
    await settle();
    expect(ai().get('[data-test="bar"]').attributes('style')).toContain('width: 80%');
    expect(ai().get('[data-test="install-detail"]').text()).toBe('Starting Ollama server...');
    shell.emit('onboarding:installProgress', { stage: 'done', percent: 100 });
    await settle();
    expect(ai().get('[data-test="install-detail"]').text()).toBe('done');

    install[0]?.resolve({ success: true });
    await settle();
    expect(ai().find('[data-test="install-progress"]').exists()).toBe(false);
    expect(ai().find('[data-test="install-engine"]').exists()).toBe(true);
  });

  it('shows the model box, then the download with a bar that stops at 100 % and the figures as they come', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', RUNNING('llama3'));
    const pull = shell.defer('onboarding_pull_model');
    const { view } = await show(shell);
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    const ai = () => row(view, 'aiModel');
    expect(ai().get('[data-test="model-name"]').text()).toBe('qwen2.5:3b');
    expect(ai().get('[data-test="model-size"]').text()).toBe('1.9 GB');
    expect(ai().get('[data-test="model-reason"]').text()).toBe('Best quality-to-size ratio, fits comfortably in 8 GB systems');
    expect(ai().get('[data-test="detail"]').text()).toBe('qwen2.5:3b');

    await ai().get('[data-test="install-model"]').trigger('click');
    await settle();
    expect(ai().find('[data-test="install-model"]').exists()).toBe(false);
    expect(ai().get('[data-test="download-status"]').text()).toBe('Preparing...');
    expect(ai().get('[data-test="message"]').text()).toBe('Downloading model…');
    expect(ai().text()).toContain('Downloading in the background — feel free to minimize this window and continue using your computer.');

    shell.emit('onboarding:pullProgress', { status: 'pulling 6a0746a1ec1a', total: 2048, completed: 1536, percent: 75 });
    await settle();
    expect(ai().get('[data-test="bar"]').attributes('style')).toContain('width: 75%');
    expect(ai().get('[data-test="download-figures"]').findAll('span').map((s) => s.text())).toEqual(['75%', '1.5 KB / 2.0 KB']);

    vi.setSystemTime(Date.now() + 2000);
    shell.emit('onboarding:pullProgress', { status: 'pulling 6a0746a1ec1a', total: 2048, completed: 2150, percent: 104 });
    await settle();
    expect(ai().get('[data-test="bar"]').attributes('style')).toContain('width: 100%');
    expect(ai().get('[data-test="download-figures"]').findAll('span').map((s) => s.text())).toEqual(['104%', '307.0 B/s', '2.1 KB / 2.0 KB']);

    // A status line without byte counts keeps the bar instead of bringing the button back.
    shell.emit('onboarding:pullProgress', { status: 'verifying sha256 digest', total: 0, completed: 0, percent: 0 });
    await settle();
    expect(ai().find('[data-test="install-model"]').exists()).toBe(false);
    expect(ai().get('[data-test="bar"]').attributes('style')).toContain('width: 0%');
    expect(ai().get('[data-test="download-status"]').text()).toBe('verifying sha256 digest');

    pull[0]?.resolve({ error: 'error reading pull stream', success: false });
    await settle();
    expect(ai().find('[data-test="download"]').exists()).toBe(false);
    expect(ai().get('[data-test="error"]').text()).toBe('error reading pull stream');
    expect(ai().find('.bg-rose-500').exists()).toBe(true);
  });

  it('Retry stays disabled while the run goes on and runs its step again once the run has stopped', async () => {
    const shell = nativeSide().reject('wallet_get_native_balance', 'x');
    const complete = shell.defer('onboarding_complete');
    const { view, router } = await show(shell);
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    const wallet = () => row(view, 'fundWallet');
    expect(wallet().get('[data-test="error"]').text()).toBe('Faucet step failed');
    expect(wallet().get('[data-test="detail"]').text()).toBe('Skipped (will retry from Wallet page)');
    expect(wallet().find('.bg-emerald-500').exists()).toBe(true);
    expect(wallet().get('[data-test="retry"]').attributes('disabled')).toBeDefined();
    await wallet().get('[data-test="retry"]').trigger('click');
    expect(shell.callsOf('onboarding_complete')).toHaveLength(1);

    complete[0]?.reject('writing config to /home/u/.config/halvaro/config.json');
    await settle();
    const finish = () => row(view, 'complete');
    expect(finish().get('[data-test="error"]').text()).toBe('Failed to finalize');
    expect(finish().get('[data-test="retry"]').attributes('disabled')).toBeUndefined();

    shell.answer('onboarding_complete', null).answer('onboarding_get_state', { completed: true });
    await finish().get('[data-test="retry"]').trigger('click');
    await settle();
    expect(finish().get('[data-test="detail"]').text()).toBe('Done');
    expect(finish().find('[data-test="retry"]').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    expect(router.currentRoute.value.path).toBe('/');
    expect(shell.callsOf('onboarding_complete')).toHaveLength(2);
  });

  it('leaving the screen stops the re-check timer', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING);
    const { view } = await show(shell);
    await vi.advanceTimersByTimeAsync(3800);
    await settle();
    expect(shell.callsOf('onboarding_check_ollama')).toHaveLength(2);
    expect(engine.urls).toEqual(['http://127.0.0.1:11434/api/tags', 'http://127.0.0.1:11434/api/tags']);
    view.unmount();
    wrapper = undefined;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.callsOf('onboarding_check_ollama')).toHaveLength(2);
  });
});
