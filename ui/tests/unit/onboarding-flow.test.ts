// The onboarding flow over the real page bridge and call wrapper, a scripted native side, a scripted engine
// and fake timers: every interleaving below is set up exactly, with no real waiting.
import { flushPromises } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPageBridge } from '../../src/bridge/page-bridge';
import { createCallWrapper } from '../../src/onboarding/environment';
import {
  aiModelPanel,
  createOnboardingState,
  ENGINE_TAGS_URL,
  MESSAGES,
  OnboardingFlow,
  type StepKey,
  type Timers,
} from '../../src/onboarding/flow';
import { FakeEngine } from './fake-engine';
import { FakeShell } from './fake-shell';
import type { Deferred } from './scripted-answers';

const MiB = 2 ** 20;

const HARDWARE = { cpu: 'AMD Ryzen 7 5800X (16 cores)', gpu: 'NVIDIA GeForce RTX 3060', gpuMemory: 12, memory: 31.9 };
const RUNNING = (...names: string[]) => ({ installed: true, models: names.map((name) => ({ name, size: 0 })), running: true });
const MISSING = { installed: false, models: [], running: false };
const RECOMMENDED = [{ name: 'qwen2.5:7b', reason: 'Most popular 7B model, excellent multilingual and coding ability', recommended: true, size: '4.7 GB' }];
const FREE_MODE = { data: { balance: '0', freeMode: true }, ok: true };

/** A native side with the engine running and the recommended model installed. */
function nativeSide(): FakeShell {
  return new FakeShell()
    .answer('onboarding_get_hardware', HARDWARE)
    .answer('onboarding_check_ollama', RUNNING('qwen2.5:7b'))
    .answer('onboarding_recommend_models', RECOMMENDED)
    .answer('wallet_get_native_balance', FREE_MODE)
    .answer('onboarding_complete', null);
}

/** Timers over the (faked) global ones that count the repeating timers started and still running. */
function countingTimers() {
  const running = new Set<ReturnType<typeof setInterval>>();
  let started = 0;
  const timers: Timers = {
    every(ms, tick) {
      const handle = setInterval(tick, ms);
      started++;
      running.add(handle);
      return () => {
        clearInterval(handle);
        running.delete(handle);
      };
    },
    after(ms, fire) {
      const handle = setTimeout(fire, ms);
      return () => clearTimeout(handle);
    },
  };
  return { timers, started: () => started, running: () => running.size };
}

function setup(shell: FakeShell = nativeSide(), options: { bridge?: boolean } = {}) {
  const log = { warn: vi.fn(), error: vi.fn() } as unknown as Console;
  const bridge = createPageBridge(shell, log);
  const win = options.bridge === false ? {} : { electron: bridge.electron };
  const engine = new FakeEngine();
  const routes: string[] = [];
  const clock = countingTimers();
  const flow = new OnboardingFlow(createOnboardingState(), {
    invoke: createCallWrapper(win, log),
    fetch: engine.fetch,
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    timers: clock.timers,
    events: options.bridge === false ? undefined : bridge.electron,
    replaceRoute: (path) => routes.push(path),
  });
  const step = (key: StepKey) => flow.state.steps.find((s) => s.key === key)!;
  const calls = (command: string) => shell.callsOf(command).length;
  return { shell, flow, engine, routes, clock, log, step, calls, state: flow.state };
}

/** Lets every settled answer and everything that follows from it run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await flushPromises();
}

/** Starts the run and lets the welcome pause pass. */
async function startPastWelcome(t: ReturnType<typeof setup>): Promise<void> {
  void t.flow.start();
  await vi.advanceTimersByTimeAsync(800);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2031-03-04T05:06:07Z'));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('a first start with the engine and the model in place', () => {
  it('runs every step without a press and replaces the route with "/" after the closing pause', async () => {
    const t = setup();
    const run = t.flow.start();
    expect(t.step('welcome').status).toBe('active');
    await vi.advanceTimersByTimeAsync(799);
    expect(t.shell.calls).toEqual([]);

    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(t.shell.commands()).toEqual([
      'onboarding_get_hardware',
      'onboarding_check_ollama',
      'onboarding_recommend_models',
      'wallet_get_native_balance',
      'onboarding_complete',
    ]);
    expect(t.shell.callsOf('onboarding_recommend_models')[0]?.args).toEqual(HARDWARE);
    expect(t.shell.callsOf('onboarding_complete')[0]?.args).toEqual({ selectedModel: 'qwen2.5:7b' });
    expect(t.state.steps.map((s) => [s.status, s.detail, s.error])).toEqual([
      ['done', 'Ready', undefined],
      ['done', '31.9 GB RAM', undefined],
      ['done', 'qwen2.5:7b ready', undefined],
      ['done', 'Skipped (FREE_MODE)', undefined],
      ['done', 'Done', undefined],
    ]);
    expect(t.state.hardware).toEqual(HARDWARE);
    expect(t.state.current).toBe(4);
    // A running engine needs no read of its own.
    expect(t.engine.requests).toEqual([]);

    await vi.advanceTimersByTimeAsync(799);
    expect(t.routes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.routes).toEqual(['/']);
    await run;
    expect(t.state.running).toBe(false);
    expect(t.clock.started()).toBe(0);
  });

  it('an installed model under its ":latest" name counts as installed', async () => {
    const t = setup(nativeSide().answer('onboarding_check_ollama', RUNNING('qwen2.5:7b:latest')));
    await startPastWelcome(t);
    expect(t.step('aiModel').detail).toBe('qwen2.5:7b ready');
    expect(t.calls('onboarding_pull_model')).toBe(0);
  });

  it.each<[string, unknown]>([
    ['an empty list', []],
    ['null', null],
    ['an object', { name: 'qwen2.5:7b' }],
  ])('a native recommendation of %s gives way to the page table for the hardware', async (_name, answer) => {
    const shell = nativeSide()
      .answer('onboarding_get_hardware', { ...HARDWARE, memory: 15.9, gpuMemory: 0 })
      .answer('onboarding_check_ollama', RUNNING('qwen2.5:3b'))
      .answer('onboarding_recommend_models', answer);
    const t = setup(shell);
    await startPastWelcome(t);
    expect(t.state.recommendations).toEqual([
      { name: 'qwen2.5:3b', size: '1.9 GB', reason: 'Best quality-to-size ratio', recommended: true },
    ]);
    expect(t.step('aiModel').detail).toBe('qwen2.5:3b ready');
    expect(t.step('hardware').detail).toBe('15.9 GB RAM');
  });
});

describe('hardware step', () => {
  it('a null answer keeps the record of zeros', async () => {
    const t = setup(nativeSide().answer('onboarding_get_hardware', null));
    await startPastWelcome(t);
    expect(t.state.hardware).toEqual({ cpu: '', memory: 0, gpu: '', gpuMemory: 0 });
    expect(t.step('hardware').detail).toBe('0 GB RAM');
  });
});

describe('waiting for the engine', () => {
  it('re-checks every 3 s without a press and goes on by itself once the engine runs', async () => {
    const t = setup(nativeSide().answer('onboarding_check_ollama', MISSING));
    await startPastWelcome(t);
    expect(t.step('aiModel')).toMatchObject({ status: 'active', message: MESSAGES.engineMissing });
    expect(aiModelPanel(t.state)).toBe('installButton');
    expect(t.calls('onboarding_check_ollama')).toBe(1);
    // The engine did not say running, so the page read it itself.
    expect(t.engine.requests.map((r) => r.url)).toEqual([ENGINE_TAGS_URL]);

    await vi.advanceTimersByTimeAsync(2999);
    expect(t.calls('onboarding_check_ollama')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls('onboarding_check_ollama')).toBe(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.calls('onboarding_check_ollama')).toBe(3);
    expect(t.calls('onboarding_recommend_models')).toBe(0);

    // Started by other means.
    t.shell.answer('onboarding_check_ollama', RUNNING('qwen2.5:7b'));
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(t.step('aiModel')).toMatchObject({ status: 'done', detail: 'qwen2.5:7b ready', message: MESSAGES.selectModel });
    expect(t.clock.started()).toBe(1);
    expect(t.clock.running()).toBe(0);
    await vi.advanceTimersByTimeAsync(800);
    expect(t.routes).toEqual(['/']);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.calls('onboarding_check_ollama')).toBe(4);
  });

  it("finds an engine that only the page's own read reaches, keeping each model's name and size", async () => {
    const t = setup(nativeSide().answer('onboarding_check_ollama', { installed: true, models: [], running: false }));
    t.engine.reply(200, { models: [{ name: 'qwen2.5:7b', size: 4683087332, digest: 'abc', modified_at: 'x' }] });
    await startPastWelcome(t);
    expect(t.state.engine).toEqual({ installed: true, running: true, models: [{ name: 'qwen2.5:7b', size: 4683087332 }] });
    expect(t.step('aiModel').detail).toBe('qwen2.5:7b ready');
    expect(t.clock.started()).toBe(0);
  });

  it.each<[string, (e: FakeEngine) => void]>([
    ['a refused connection', (e) => e.refuse()],
    ['a status outside 2xx', (e) => e.reply(503, { models: [] })],
    ['a body that is not JSON', (e) => e.reply(200, '<html>')],
  ])('%s leaves the engine status as the native answer set it', async (_name, script) => {
    const t = setup(nativeSide().answer('onboarding_check_ollama', { installed: true, models: [], running: false }));
    script(t.engine);
    await startPastWelcome(t);
    expect(t.state.engine).toEqual({ installed: true, running: false, models: [] });
    expect(t.step('aiModel').message).toBe(MESSAGES.engineMissing);
  });

  it("gives up the page's own read after 5 s", async () => {
    const t = setup(nativeSide().answer('onboarding_check_ollama', { installed: true, models: [], running: false }));
    t.engine.hang();
    void t.flow.start();
    await vi.advanceTimersByTimeAsync(800);
    await settle();
    expect(t.engine.requests).toHaveLength(1);
    expect(t.step('aiModel').message).not.toBe(MESSAGES.engineMissing);
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.engine.requests[0]?.signal.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(t.engine.requests[0]?.signal.aborted).toBe(true);
    expect(t.state.engine.running).toBe(false);
    expect(t.step('aiModel').message).toBe(MESSAGES.engineMissing);
  });

  it('a rejected native check skips the read of its own and changes nothing', async () => {
    const t = setup(nativeSide().reject('onboarding_check_ollama', 'boom'));
    t.engine.reply(200, { models: [] });
    await startPastWelcome(t);
    expect(t.engine.requests).toEqual([]);
    expect(t.state.engine).toEqual({ installed: false, running: false, models: [] });
    expect(t.step('aiModel').message).toBe(MESSAGES.engineMissing);
  });

  it('a slow check that ends after a newer one cannot take the step back', async () => {
    const shell = nativeSide();
    const checks = shell.defer('onboarding_check_ollama');
    shell.answer('onboarding_recommend_models', [{ name: 'qwen2.5:3b', size: '1.9 GB', reason: 'r', recommended: true }]);
    const t = setup(shell);
    await startPastWelcome(t);
    checks[0]?.resolve(MISSING);
    await settle();
    expect(t.step('aiModel').message).toBe(MESSAGES.engineMissing);

    await vi.advanceTimersByTimeAsync(3000); // firing 1: its check stays pending
    await vi.advanceTimersByTimeAsync(3000); // firing 2
    expect(checks).toHaveLength(3);
    checks[2]?.resolve(RUNNING('llama3'));
    await settle();
    expect(t.step('aiModel').message).toBe(MESSAGES.selectModel);
    expect(aiModelPanel(t.state)).toBe('modelChoice');
    expect(t.clock.running()).toBe(0);

    const reads = t.engine.requests.length;
    checks[1]?.resolve(MISSING);
    await settle();
    expect(t.state.engine).toEqual(RUNNING('llama3'));
    expect(aiModelPanel(t.state)).toBe('modelChoice');
    // The stale check makes no read of its own either.
    expect(t.engine.requests).toHaveLength(reads);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(checks).toHaveLength(3);
  });

  it('a late check from a wait that has ended leaves the wait that Retry started in charge', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING).answer('onboarding_install_engine', { success: false });
    const t = setup(shell);
    await startPastWelcome(t);
    const stale = shell.defer('onboarding_check_ollama');
    await vi.advanceTimersByTimeAsync(3000);
    expect(stale).toHaveLength(1);
    await t.flow.installEngine();
    await settle();
    expect(t.step('aiModel').status).toBe('error');

    shell.answer('onboarding_check_ollama', MISSING);
    void t.flow.retry(2);
    await settle();
    expect(t.clock.running()).toBe(1);
    // The engine comes up with a second install; only the next firing ends the new wait.
    shell.answer('onboarding_install_engine', { success: true }).answer('onboarding_check_ollama', RUNNING('qwen2.5:7b'));
    await t.flow.installEngine();
    stale[0]?.resolve(MISSING);
    await settle();
    expect(t.state.engine.running).toBe(true);
    expect(t.step('aiModel')).toMatchObject({ status: 'active', message: MESSAGES.engineInstalling });

    t.flow.dispose();
    expect(t.clock.running()).toBe(0);
  });

  it('leaving the screen stops the timer, drops late answers and removes the progress handlers', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING);
    const t = setup(shell);
    await startPastWelcome(t);
    const late = shell.defer('onboarding_check_ollama');
    await vi.advanceTimersByTimeAsync(3000);
    expect(late).toHaveLength(1);

    t.flow.dispose();
    expect(t.clock.running()).toBe(0);
    late[0]?.resolve(RUNNING('qwen2.5:7b'));
    await settle();
    expect(t.state.engine.running).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(late).toHaveLength(1);
    expect(t.calls('onboarding_recommend_models')).toBe(0);

    shell.emit('onboarding:installProgress', { stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' });
    shell.emit('onboarding:pullProgress', { status: 'x', total: 10, completed: 5, percent: 50 });
    expect(t.state.install.stage).toBe('');
    expect(t.state.pull.total).toBe(0);
    expect(t.state.running).toBe(false);
  });
});

describe('engine install', () => {
  it('shows the install progress from the press to the answer, then offers the button again while the wait goes on', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING);
    const install = shell.defer('onboarding_install_engine');
    const t = setup(shell);
    await startPastWelcome(t);

    void t.flow.installEngine();
    expect(t.state.install).toEqual({ stage: 'starting', percent: 0, detail: 'Preparing…' });
    expect(t.step('aiModel').message).toBe(MESSAGES.engineInstalling);
    expect(aiModelPanel(t.state)).toBe('installProgress');

    for (const payload of [
      { stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' },
      { stage: 'starting', percent: 80, detail: 'Starting Ollama server...' },
      { stage: 'done', percent: 100, detail: 'Ollama installed' },
    ]) {
      shell.emit('onboarding:installProgress', payload);
      expect(t.state.install).toEqual(payload);
    }
    shell.emit('onboarding:installProgress', null);
    expect(t.state.install.detail).toBe('Ollama installed');

    // A second press while the install runs does nothing.
    void t.flow.installEngine();
    expect(t.calls('onboarding_install_engine')).toBe(1);

    const checksBefore = t.calls('onboarding_check_ollama');
    install[0]?.resolve({ success: true });
    await settle();
    expect(t.state.install).toEqual({ stage: '', percent: 0 });
    expect(t.calls('onboarding_check_ollama')).toBe(checksBefore + 1);
    // The engine has not come up yet: the wait goes on with the button on offer.
    expect(aiModelPanel(t.state)).toBe('installButton');
    expect(t.clock.running()).toBe(1);

    t.shell.answer('onboarding_check_ollama', RUNNING('qwen2.5:7b'));
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(t.step('aiModel').status).toBe('done');
  });

  it('a successful install whose check finds the engine running leaves ending the wait to the next firing', async () => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING).answer('onboarding_install_engine', { success: true });
    const t = setup(shell);
    await startPastWelcome(t);
    await vi.advanceTimersByTimeAsync(1000);
    shell.answer('onboarding_check_ollama', RUNNING('qwen2.5:7b'));
    await t.flow.installEngine();
    expect(t.state.engine.running).toBe(true);
    expect(t.step('aiModel').status).toBe('active');
    expect(t.calls('onboarding_recommend_models')).toBe(0);
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(t.step('aiModel').status).toBe('done');
  });

  it.each<[string, (s: FakeShell) => void, string]>([
    ['an answer without success shows its error', (s) => s.answer('onboarding_install_engine', { error: 'failed to run Ollama installer', success: false }), 'failed to run Ollama installer'],
    ['an answer without an error text shows the fixed text', (s) => s.answer('onboarding_install_engine', { success: false }), 'Installation failed'],
    // The command is meant never to reject; a rejection fails the step like an answer without success.
    ['a rejection counts as an answer without success', (s) => s.reject('onboarding_install_engine', 'command not found'), 'Installation failed'],
  ])('%s, stops the timer and the run, and Retry starts exactly one timer', async (_name, script, text) => {
    const shell = nativeSide().answer('onboarding_check_ollama', MISSING);
    script(shell);
    const t = setup(shell);
    await startPastWelcome(t);
    expect(t.clock.running()).toBe(1);

    await t.flow.installEngine();
    await settle();
    expect(t.state.install).toEqual({ stage: '', percent: 0 });
    expect(t.step('aiModel')).toMatchObject({ status: 'error', error: text });
    expect(t.clock.running()).toBe(0);
    expect(t.state.running).toBe(false);
    const checks = t.calls('onboarding_check_ollama');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.calls('onboarding_check_ollama')).toBe(checks);
    expect(t.calls('onboarding_recommend_models')).toBe(0);
    expect(t.step('fundWallet').status).toBe('pending');

    void t.flow.retry(2);
    await settle();
    expect(t.step('aiModel')).toMatchObject({ status: 'active', error: undefined, message: MESSAGES.engineMissing });
    expect(t.clock.started()).toBe(2);
    expect(t.clock.running()).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.calls('onboarding_check_ollama')).toBe(checks + 2);
  });

  it('a failure that arrives after the engine was found clears the progress and leaves the step alone', async () => {
    const shell = nativeSide()
      .answer('onboarding_check_ollama', MISSING)
      .answer('onboarding_recommend_models', [{ name: 'qwen2.5:3b', size: '1.9 GB', reason: 'r', recommended: true }]);
    const install = shell.defer('onboarding_install_engine');
    const t = setup(shell);
    await startPastWelcome(t);
    void t.flow.installEngine();
    shell.emit('onboarding:installProgress', { stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' });

    shell.answer('onboarding_check_ollama', RUNNING());
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(aiModelPanel(t.state)).toBe('modelChoice');

    install[0]?.resolve({ error: 'Ollama installer exited with code 2', success: false });
    await settle();
    expect(t.state.install).toEqual({ stage: '', percent: 0 });
    expect(t.step('aiModel')).toMatchObject({ status: 'active', error: undefined, message: MESSAGES.selectModel });
    expect(aiModelPanel(t.state)).toBe('modelChoice');

    shell.answer('onboarding_pull_model', { success: true });
    t.flow.installModel();
    await settle();
    expect(t.step('aiModel')).toMatchObject({ status: 'done', detail: 'qwen2.5:3b ready' });
  });
});

describe('model download', () => {
  function downloadSide() {
    return nativeSide()
      .answer('onboarding_check_ollama', RUNNING('llama3'))
      .answer('onboarding_recommend_models', [{ name: 'qwen2.5:3b', size: '1.9 GB', reason: 'Best', recommended: true }]);
  }

  /** A run past the press of "Install Model", with the download's answers held. */
  async function downloading() {
    const shell = downloadSide();
    const pull = shell.defer('onboarding_pull_model');
    const t = setup(shell);
    await startPastWelcome(t);
    t.flow.installModel();
    await settle();
    return { shell, pull, t };
  }

  it('waits for the press, downloads once however often it is pressed, and checks the engine afterwards', async () => {
    const shell = downloadSide();
    const pull = shell.defer('onboarding_pull_model');
    const t = setup(shell);
    await startPastWelcome(t);
    expect(t.step('aiModel')).toMatchObject({ status: 'active', detail: 'qwen2.5:3b', message: MESSAGES.selectModel });
    expect(aiModelPanel(t.state)).toBe('modelChoice');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.calls('onboarding_pull_model')).toBe(0);

    t.flow.installModel();
    await settle();
    expect(t.state.pull).toEqual({ status: 'Preparing...', total: 0, completed: 0, percent: 0 });
    expect(t.step('aiModel').message).toBe(MESSAGES.downloading);
    t.flow.installModel();
    t.flow.installModel();
    await settle();
    expect(t.shell.callsOf('onboarding_pull_model').map((c) => c.args)).toEqual([{ model: 'qwen2.5:3b' }]);

    const checks = t.calls('onboarding_check_ollama');
    shell.answer('onboarding_check_ollama', RUNNING('llama3', 'qwen2.5:3b'));
    pull[0]?.resolve({ success: true });
    await settle();
    expect(t.calls('onboarding_check_ollama')).toBe(checks + 1);
    expect(t.state.engine.models).toHaveLength(2);
    expect(t.step('aiModel')).toMatchObject({ status: 'done', detail: 'qwen2.5:3b ready' });
    expect(t.calls('onboarding_complete')).toBe(1);
  });

  it('keeps the download view through status lines without byte counts and the check that follows', async () => {
    const { shell, pull, t } = await downloading();
    expect(aiModelPanel(t.state)).toBe('download');

    const lines = [
      { status: 'pulling manifest', total: 0, completed: 0, percent: 0 },
      { status: 'pulling 6a0746a1ec1a', total: 1000, completed: 500, percent: 50 },
      { status: 'verifying sha256 digest', total: 0, completed: 0, percent: 0 },
      { status: 'success', total: 0, completed: 0, percent: 0 },
    ];
    for (const line of lines) {
      shell.emit('onboarding:pullProgress', line);
      expect(t.state.pull).toEqual(line);
      expect(aiModelPanel(t.state)).toBe('download');
    }

    const check = shell.defer('onboarding_check_ollama');
    pull[0]?.resolve({ success: true });
    await settle();
    expect(check).toHaveLength(1);
    expect(aiModelPanel(t.state)).toBe('download');
    check[0]?.resolve(RUNNING('llama3', 'qwen2.5:3b'));
    await settle();
    expect(t.step('aiModel').status).toBe('done');
    expect(aiModelPanel(t.state)).toBe('none');
  });

  it.each<[string, (answer: Deferred) => void, string]>([
    ['an answer without success shows its error', (d) => d.resolve({ error: 'pull returned non-2xx', success: false }), 'pull returned non-2xx'],
    ['an answer without an error text shows the fixed text', (d) => d.resolve({ success: false }), 'Model download failed'],
    ['a bare-text rejection shows the step text', (d) => d.reject('missing model'), 'AI model setup failed'],
  ])('%s; Retry offers "Install Model" again with the bar gone', async (_name, answer, text) => {
    const { shell, pull, t } = await downloading();
    shell.emit('onboarding:pullProgress', { status: 'pulling', total: 100 * MiB, completed: 40 * MiB, percent: 40 });
    expect(aiModelPanel(t.state)).toBe('download');

    answer(pull[0]!);
    await settle();
    expect(t.step('aiModel')).toMatchObject({ status: 'error', error: text });
    expect(t.step('fundWallet').status).toBe('pending');
    expect(t.state.running).toBe(false);

    void t.flow.retry(2);
    await settle();
    expect(t.state.pull).toEqual({ status: '', total: 0, completed: 0, percent: 0 });
    expect(aiModelPanel(t.state)).toBe('modelChoice');
    shell.answer('onboarding_pull_model', { success: true });
    t.flow.installModel();
    await settle();
    expect(t.step('aiModel').status).toBe('done');
  });

  it('a failed recommendation call fails the step with the step text', async () => {
    const t = setup(downloadSide().reject('onboarding_recommend_models', 'nope'));
    await startPastWelcome(t);
    expect(t.step('aiModel')).toMatchObject({ status: 'error', error: 'AI model setup failed' });
  });

  it('measures the speed over windows of at least a second and keeps it when the count falls', async () => {
    const { shell, t } = await downloading();
    const pull = (completed: number) =>
      shell.emit('onboarding:pullProgress', { status: 'pulling', total: 100 * MiB, completed, percent: Math.trunc(completed / MiB) });
    const start = Date.now();
    const at = (ms: number) => vi.setSystemTime(start + ms);

    at(0);
    pull(0);
    expect(t.state.speedText).toBe('');
    at(1200);
    pull(12 * MiB);
    expect(t.state.speedText).toBe('10.0 MB/s');
    at(1500);
    pull(15 * MiB);
    expect(t.state.pull.percent).toBe(15);
    expect(t.state.speedText).toBe('10.0 MB/s');
    // The next part of the model counts from the start again.
    at(2300);
    pull(1 * MiB);
    expect(t.state.speedText).toBe('10.0 MB/s');
    at(3400);
    pull(23 * MiB);
    expect(t.state.speedText).toBe('20.0 MB/s');
    shell.emit('onboarding:pullProgress', undefined);
    expect(t.state.pull.completed).toBe(23 * MiB);
  });
});

describe('wallet step', () => {
  it.each<[string, (s: FakeShell) => void, string, string | undefined]>([
    ['the free-mode answer skips the step', () => {}, 'Skipped (FREE_MODE)', undefined],
    ['an answer without ok true says the wallet is not ready', (s) => s.answer('wallet_get_native_balance', { ok: false }), 'Skipped (wallet not ready yet)', undefined],
    ['a failed call keeps its text and still ends done', (s) => s.reject('wallet_get_native_balance', 'x'), 'Skipped (will retry from Wallet page)', 'Faucet step failed'],
    // Only a free-mode node is set up by this flow.
    ['a wallet outside free mode counts as a failure', (s) => s.answer('wallet_get_native_balance', { data: { freeMode: false }, ok: true }), 'Skipped (will retry from Wallet page)', 'Faucet step failed'],
  ])('%s and the run goes on', async (_name, script, detail, error) => {
    const shell = nativeSide();
    script(shell);
    const t = setup(shell);
    await startPastWelcome(t);
    expect(t.step('fundWallet')).toMatchObject({ status: 'done', detail, error });
    expect(shell.commands().slice(-2)).toEqual(['wallet_get_native_balance', 'onboarding_complete']);
  });

  it('Retry on the wallet row is refused while the run is still under way, then accepted', async () => {
    const shell = nativeSide().reject('wallet_get_native_balance', 'x');
    const complete = shell.defer('onboarding_complete');
    const t = setup(shell);
    await startPastWelcome(t);
    expect(t.step('fundWallet').error).toBe('Faucet step failed');
    expect(t.state.running).toBe(true);
    expect(t.flow.retry(3)).toBeUndefined();
    expect(t.flow.retry(0)).toBeUndefined(); // a row without an error
    complete[0]?.reject('writing config to /home/u/.config/halvaro/config.json');
    await settle();
    expect(t.calls('onboarding_complete')).toBe(1);
    expect(t.step('complete').error).toBe('Failed to finalize');

    shell.answer('wallet_get_native_balance', FREE_MODE).answer('onboarding_complete', null);
    void t.flow.retry(3);
    await settle();
    expect(t.step('fundWallet')).toMatchObject({ status: 'done', detail: 'Skipped (FREE_MODE)', error: undefined });
    expect(t.calls('onboarding_complete')).toBe(2);
    await vi.advanceTimersByTimeAsync(800);
    expect(t.routes).toEqual(['/']);
  });
});

describe('a failed step', () => {
  interface FailedStep {
    key: StepKey;
    command: string;
    reason: unknown;
    text: string;
    /** The step's answer once Retry is pressed, the commands Retry runs, and the step's detail after them. */
    answer: unknown;
    rerun: readonly string[];
    detail: string;
  }
  const hardware = { key: 'hardware', command: 'onboarding_get_hardware', answer: HARDWARE, detail: '31.9 GB RAM' } as const;
  const hardwareRerun = ['onboarding_get_hardware', 'onboarding_check_ollama', 'onboarding_recommend_models', 'wallet_get_native_balance', 'onboarding_complete'];
  const complete = { key: 'complete', command: 'onboarding_complete', answer: null, rerun: ['onboarding_complete'], detail: 'Done' } as const;

  it.each<[string, FailedStep]>([
    // the hardware step: a bare-text rejection shows the fixed text
    ['hardware: a bare-text rejection', { ...hardware, reason: 'detection failed', text: 'Hardware detection failed', rerun: hardwareRerun }],
    // the hardware step: an error object shows its message
    ['hardware: an error object', { ...hardware, reason: new Error('no /proc'), text: 'no /proc', rerun: hardwareRerun }],
    // the final step: a bare-text rejection shows the fixed text
    ['complete: a bare-text rejection', { ...complete, reason: 'writing config to /home/u/.config/halvaro/config.json', text: 'Failed to finalize' }],
    // the final step: an error object shows its message
    ['complete: an error object', { ...complete, reason: new Error('disk full'), text: 'disk full' }],
  ])('%s shows its text and stops the run; Retry runs the step and the later ones and reaches the dashboard', async (_name, c) => {
    const t = setup(nativeSide().reject(c.command, c.reason));
    await startPastWelcome(t);
    expect(t.step(c.key)).toMatchObject({ status: 'error', error: c.text });
    expect(t.state.running).toBe(false);
    expect(t.shell.commands().at(-1)).toBe(c.command);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.routes).toEqual([]);
    const before = t.shell.calls.length;

    t.shell.answer(c.command, c.answer);
    const index = t.state.steps.findIndex((s) => s.key === c.key);
    void t.flow.retry(index);
    expect(t.step(c.key).error).toBeUndefined();
    await settle();
    expect(t.shell.commands().slice(before)).toEqual(c.rerun);
    expect(t.state.steps.map((s) => s.status)).toEqual(['done', 'done', 'done', 'done', 'done']);
    expect(t.step(c.key)).toMatchObject({ detail: c.detail, error: undefined });
    await vi.advanceTimersByTimeAsync(799);
    expect(t.routes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.routes).toEqual(['/']);
  });
});

describe('without the page bridge', () => {
  it("relies on the engine read and the page table, fails the download, and finishes once the model is there", async () => {
    const t = setup(new FakeShell(), { bridge: false });
    t.engine.reply(200, { models: [{ name: 'llama3', size: 1 }] });
    await startPastWelcome(t);
    expect(t.step('hardware').detail).toBe('0 GB RAM');
    expect(t.state.selectedModel).toBe('qwen2.5:3b');
    t.flow.installModel();
    await settle();
    expect(t.step('aiModel')).toMatchObject({ status: 'error', error: 'Model download failed' });

    t.engine.reply(200, { models: [{ name: 'qwen2.5:3b', size: 1 }] });
    void t.flow.retry(2);
    await settle();
    expect(t.step('aiModel').detail).toBe('qwen2.5:3b ready');
    expect(t.step('fundWallet').detail).toBe('Skipped (wallet not ready yet)');
    await vi.advanceTimersByTimeAsync(800);
    expect(t.routes).toEqual(['/']);
    expect(t.shell.calls).toEqual([]);
    expect(t.log.warn).toHaveBeenCalledWith('[Onboarding] IPC not available: onboarding:complete');
  });
});
