// The screens mounted on their own: the real bridge over a fake native side, a shared state the test
// changes as the frame would, fake timers, and a page `fetch` that the engine never answers.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive, type Component } from 'vue';
import { installPageBridge } from '../../src/bridge/page-bridge';
import type { RecentTask } from '../../src/frame/recent-tasks';
import { createSharedState, type SharedState } from '../../src/frame/shared-state';
import Dashboard from '../../src/screens/Dashboard.vue';
import Logs from '../../src/screens/Logs.vue';
import Metrics from '../../src/screens/Metrics.vue';
import Settings from '../../src/screens/Settings.vue';
import Tasks from '../../src/screens/Tasks.vue';
import Wallet from '../../src/screens/Wallet.vue';
import { FakeShell } from './fake-shell';

let wrapper: VueWrapper | undefined;
let engineRequests: string[];

/** Mounts `screen`; without a shell the page has no bridge at all. */
function show(screen: Component, shell: FakeShell | undefined, state: SharedState = reactive(createSharedState())) {
  if (shell) installPageBridge(window, shell);
  wrapper = mount(screen, { props: { state } });
  return { view: wrapper, state };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises();
}

const texts = (w: VueWrapper, selector: string) => w.findAll(selector).map((e) => e.text());

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  engineRequests = [];
  vi.stubGlobal('fetch', (url: string) => {
    engineRequests.push(url);
    return Promise.reject(new TypeError('no engine here'));
  });
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.electron;
  delete window.agentAPI;
});

const tasks = (n: number, status = 'completed'): RecentTask[] =>
  Array.from({ length: n }, (_, i) => ({ taskId: `t${i}`, status, durationMs: 1000, ts: 0 }));

describe('dashboard screen', () => {
  const native = () =>
    new FakeShell()
      .answer('wallet_get_info', { address: null })
      .answer('dashboard_get_ollama_status', {
        installed: true,
        models: [{ name: 'qwen2.5:7b', size: 4_683_087_332, sizeHuman: '4.4 GB' }, { name: 'tiny', size: 0, sizeHuman: '' }],
        running: true,
      })
      .answer('dashboard_get_hardware_specs', { cpu: 'AMD Ryzen 9 7950X 16-Core Processor', gpu: '', gpuMemory: 0, memory: 31.9 });

  it('shows loading views until its loads answer, then the engine, the hardware and the waiting wallet', async () => {
    const shell = native();
    const status = shell.defer('dashboard_get_ollama_status');
    const { view } = show(Dashboard, shell);
    expect(view.get('[data-test="engine-card"]').text()).toContain('Checking AI engine status...');
    expect(view.get('[data-test="hardware-card"]').text()).toContain('Detecting hardware...');
    await settle();
    expect(view.get('[data-test="engine-card"]').text()).toContain('Checking AI engine status...');
    const cpu = view.findAll('[data-test="hardware-tiles"] dd')[0];
    expect(cpu?.text()).toBe('AMD Ryzen 9 7950X 16-Core Processor');
    expect(cpu?.attributes('title')).toBe('AMD Ryzen 9 7950X 16-Core Processor');
    expect(texts(view, '[data-test="hardware-tiles"] dd')).toEqual(['AMD Ryzen 9 7950X 16-Core Processor', '31.9 GB', 'None', 'N/A']);

    status[0]?.resolve({ installed: true, models: [{ name: 'qwen2.5:7b', sizeHuman: '4.4 GB' }, { name: 'tiny', sizeHuman: '' }], running: true });
    await settle();
    expect(view.get('[data-test="engine-badge"]').text()).toBe('Running');
    expect(texts(view, '[data-test="engine-models"] li')).toEqual(['qwen2.5:7b4.4 GB', 'tiny—']);
    expect(view.get('[data-test="wallet-waiting"]').text()).toBe('Waiting for registration');
    expect(engineRequests).toEqual([]);
  });

  it('without the native side the engine card shows what the engine itself gives, the hardware the unavailable set', async () => {
    const { view } = show(Dashboard, undefined);
    await settle();
    expect(engineRequests).toEqual(['http://127.0.0.1:11434/api/tags']);
    expect(view.get('[data-test="engine-badge"]').text()).toBe('Not Detected');
    expect(view.get('[data-test="engine-note"]').text()).toBe(
      'The AI engine is required for inference. Please ensure it is installed and running.',
    );
    expect(texts(view, '[data-test="hardware-tiles"] dd')).toEqual(['Unavailable', '—', 'N/A', 'N/A']);
    expect(view.find('[data-test="wallet-waiting"]').exists()).toBe(true);
  });

  it('the banner and the status badge follow the connection flag; the figures and the list follow the tasks', async () => {
    const { view, state } = show(Dashboard, native());
    await settle();
    expect(view.find('[data-test="connection-banner"]').text()).toContain('Not connected to the network');
    expect(view.get('[data-test="node-status"]').text()).toBe('Offline / Reconnecting');
    expect(view.get('[data-test="tasks-empty"]').text()).toContain('No tasks yet');

    state.wsConnected = true;
    state.recentTasks = [...tasks(11), { taskId: 'r', status: 'started', ts: 0 }, { taskId: 'x', status: 'rejected', ts: 0 }];
    await nextTick();
    expect(view.find('[data-test="connection-banner"]').exists()).toBe(false);
    expect(view.get('[data-test="node-status"]').text()).toBe('Online');
    expect(texts(view, '[data-test="task-figures"] .metric-glow')).toEqual(['1', '11', '1.0s']);
    expect(view.get('[data-test="task-figures"] .badge-glow').text()).toBe('+11');
    expect(view.findAll('[data-test="recent-tasks"] li')).toHaveLength(10);
  });

  it('a task row shows its type, duration, reward and badge', async () => {
    const state = reactive(createSharedState());
    state.recentTasks = [
      { taskId: 'a', type: 'chat', status: 'completed', durationMs: 2340, rewardAmount: '0', ts: 0 },
      { taskId: 'b', status: 'processing', durationMs: 0, rewardAmount: 0, ts: 'not a time' },
    ];
    const { view } = show(Dashboard, native(), state);
    await settle();
    const [a, b] = view.findAll('[data-test="recent-tasks"] li');
    expect(a?.text()).toContain('Type: chat');
    expect(a?.text()).toContain('Duration: 2.3s');
    expect(a?.text()).toContain('+0 QVX');
    expect(a?.get('[data-test="task-badge"]').text()).toBe('Completed');
    expect(b?.text()).toMatch(/^bRunningType: unknown$/);
  });
});

describe('tasks screen', () => {
  it('counts and lists the tasks as they change, with its own badge table', async () => {
    const { view, state } = show(Tasks, new FakeShell());
    expect(texts(view, '[data-test="task-counts"] p.text-2xl')).toEqual(['0', '0', '0', '0']);
    expect(view.get('[data-test="tasks-empty"]').text()).toContain('Tasks will appear here once they are assigned to this node');

    state.recentTasks = [
      { taskId: 'p', status: 'processing', ts: 0 },
      { taskId: 's', status: 'started', type: 'chat', durationMs: 1200, ts: 1_700_000_000_000 },
      { taskId: 'c', status: 'completed', ts: 0 },
      { taskId: 'r', status: 'rejected', ts: 0 },
    ];
    await nextTick();
    expect(texts(view, '[data-test="task-counts"] p.text-2xl')).toEqual(['4', '1', '1', '1']);
    expect(texts(view, '[data-test="task-badge"]')).toEqual(['Rejected', 'Running', 'Completed', 'Rejected']);
    const row = view.findAll('[data-test="task-history"] li')[1];
    expect(row?.text()).toContain('Type: chat');
    expect(row?.text()).toContain('Duration: 1200ms');
    expect(row?.text()).toContain(new Date(1_700_000_000_000).toLocaleString());
    expect(view.findAll('[data-test="task-history"] li')[0]?.text()).not.toContain('Duration');
  });
});

describe('logs screen', () => {
  const messages = (view: VueWrapper) => texts(view, '[data-test="log-message"]');

  it('opens with two lines, three when the node id is known', () => {
    expect(messages(show(Logs, new FakeShell()).view)).toEqual(['Log viewer initialized', 'Agent status: Disconnected']);
    wrapper?.unmount();
    const state = reactive({ ...createSharedState(), wsConnected: true, nodeId: 'n-7' });
    expect(messages(show(Logs, new FakeShell(), state).view)).toEqual([
      'Log viewer initialized',
      'Agent status: Connected',
      'Node ID: n-7',
    ]);
  });

  it('writes one line per change, none for a flag that turns back within one update', async () => {
    const { view, state } = show(Logs, new FakeShell());
    state.wsConnected = true;
    await nextTick();
    state.wsConnected = false;
    state.wsConnected = true;
    await nextTick();
    state.wsConnected = false;
    await nextTick();
    state.wsConnected = false; // already false: nothing
    await nextTick();
    state.recentTasks = [{ taskId: 't1', status: 'started', ts: 0 }];
    await nextTick();
    state.recentTasks = [{ taskId: 't1', status: 'completed', ts: 0 }]; // same length: nothing
    await nextTick();
    state.recentTasks = tasks(20);
    await nextTick();
    expect(messages(view).slice(2)).toEqual([
      'WebSocket connected to backend',
      'WebSocket disconnected',
      'Task started: t1 (unknown)',
      'Task completed: t0 (unknown)',
    ]);
  });

  it('Clear empties the log and shows the empty state until the next line; the toggle writes nothing', async () => {
    const { view, state } = show(Logs, new FakeShell());
    await view.get('[data-test="logs-clear"]').trigger('click');
    expect(view.findAll('[data-test="log-line"]')).toHaveLength(0);
    expect(view.get('[data-test="logs-empty"]').text()).toContain('No logs yet');
    await view.get('[data-test="logs-autoscroll"]').trigger('click');
    expect(view.get('[data-test="logs-autoscroll"]').text()).toBe('Auto-scroll OFF');
    expect(view.findAll('[data-test="log-line"]')).toHaveLength(0);
    state.wsConnected = true;
    await nextTick();
    expect(messages(view)).toEqual(['WebSocket connected to backend']);
    expect(view.find('[data-test="logs-empty"]').exists()).toBe(false);
  });
});

describe('metrics screen', () => {
  it('shows the figures as they come and stops polling when it is removed', async () => {
    const shell = new FakeShell()
      .answer('dashboard_get_system_metrics', { cpuCores: 16, cpuPercent: 137.5, memoryPercent: 43.3, memoryTotalGb: 31.9, memoryUsedGb: 13.8 })
      .answer('dashboard_get_ollama_status', { installed: true, models: [{ name: 'a' }, { name: 'b' }], running: true });
    const { view, state } = show(Metrics, shell);
    await settle();
    expect(view.get('[data-test="cpu-figure"]').text()).toBe('137.5%');
    expect((view.get('[data-test="cpu-bar"]').element as HTMLElement).style.width).toBe('100%');
    expect(view.get('[data-test="cpu-cores"]').text()).toBe('16 cores available');
    expect(view.get('[data-test="memory-figure"]').text()).toBe('13.8 GB');
    expect(view.get('[data-test="memory-line"]').text()).toBe('13.8 / 31.9 GB (43.3%)');
    expect(view.get('[data-test="engine-state"]').text()).toBe('Online');
    expect(view.get('[data-test="engine-models"]').text()).toBe('a, b');
    expect(view.get('[data-test="network-state"]').text()).toBe('Disconnected');
    state.wsConnected = true;
    await nextTick();
    expect(view.get('[data-test="network-websocket"]').text()).toBe('Active');

    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.callsOf('dashboard_get_system_metrics')).toHaveLength(3);
    view.unmount();
    wrapper = undefined;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.callsOf('dashboard_get_system_metrics')).toHaveLength(3);
  });
});

describe('wallet screen', () => {
  const native = () =>
    new FakeShell()
      .answer('wallet_get_info', { address: null })
      .answer('wallet_get_reward_stats', { data: { totalEarned: 0.123456789 }, ok: true })
      .answer('wallet_get_native_balance', { data: { balance: '0', freeMode: true }, ok: true });

  it('shows the fixed answers and the free-mode texts', async () => {
    const { view } = show(Wallet, native());
    await settle();
    expect(view.get('[data-test="wallet-none"]').text()).toBe('No wallet found. It will be created automatically when the agent starts.');
    expect(view.get('[data-test="total-earned"]').text()).toBe('0.123456789');
    expect(view.get('[data-test="tasks-done"]').text()).toBe('0');
    expect(view.get('[data-test="avg-reward"]').text()).toBe('0 QVX');
    expect(view.get('[data-test="success-rate"]').text()).toBe('—');
    expect(view.get('[data-test="gas-balance"]').text()).toBe('0');
    expect(view.get('[data-test="free-mode"]').text()).toContain('Blockchain is disabled (FREE_MODE).');
    expect(view.get('[data-test="no-node"]').text()).toContain('No node registered yet');
  });

  it('the key field hides its text, offers no completion or spell check, and the import fails as the channel answers null', async () => {
    const { view } = show(Wallet, native());
    await settle();
    expect(view.find('[data-test="import-panel"]').exists()).toBe(false);
    await view.get('[data-test="toggle-import"]').trigger('click');
    const field = view.get('[data-test="import-key"]');
    expect(field.attributes()).toMatchObject({ type: 'password', autocomplete: 'off', spellcheck: 'false' });
    expect(field.attributes('placeholder')).toBe('Paste private key (0x...)');
    expect(view.get('[data-test="import-submit"]').attributes('disabled')).toBeDefined();

    await field.setValue('0xfeed');
    expect(view.get('[data-test="import-submit"]').attributes('disabled')).toBeUndefined();
    await view.get('[data-test="import-submit"]').trigger('click');
    await settle();
    expect(view.get('[data-test="import-error"]').text()).toBe('Import failed');
    expect(view.find('[data-test="import-panel"]').exists()).toBe(true);

    await view.get('[data-test="import-cancel"]').trigger('click');
    await view.get('[data-test="toggle-import"]').trigger('click');
    expect((view.get('[data-test="import-key"]').element as HTMLInputElement).value).toBe('');
    expect(view.find('[data-test="import-error"]').exists()).toBe(false);
  });
});

describe('settings screen', () => {
  it('with nothing known shows the disconnected texts and the fallbacks', async () => {
    const { view } = show(Settings, new FakeShell().answer('models_list', []));
    expect(view.get('[data-test="models-loading"]').text()).toBe('Loading installed models…');
    await settle();
    expect(view.get('[data-test="connection-state"]').text()).toBe('Disconnected');
    expect(view.get('[data-test="connection-note"]').text()).toBe(
      'Unable to reach the backend server. Please check your network connection.',
    );
    expect(view.get('[data-test="settings-node-id"]').text()).toBe('Not registered');
    expect(view.get('[data-test="settings-node-name"]').text()).toBe('Unnamed Node');
    expect(view.get('[data-test="settings-version"]').text()).toBe('v0.1.0');
    expect(view.get('[data-test="models-not-running"]').text()).toContain(
      'AI engine is not running. Start the AI engine, then refresh.',
    );
    expect(view.get('[data-test="performance-card"]').text()).toContain('120 seconds');
  });

  it('a non-empty model list shows the installed models; Refresh loads again', async () => {
    const shell = new FakeShell().answer('models_list', [
      { name: 'qwen2.5:7b', size: 4_683_087_332, modified_at: '2024-05-01T10:00:00Z' },
      { name: 'llama3:latest', size: 0, modified_at: '' },
    ]);
    const state = reactive({ ...createSharedState(), wsConnected: true, meta: { version: '0.2.2' } });
    const { view } = show(Settings, shell, state);
    await settle();
    expect(texts(view, '[data-test="models-installed"] li')).toEqual(['qwen2.5:7b4.4 GB', 'llama3']);
    expect(view.get('[data-test="connection-note"]').text()).toBe(
      'Your node is connected to the Halvaro network and ready to receive tasks.',
    );
    expect(view.get('[data-test="settings-version"]').text()).toBe('v0.2.2');

    shell.answer('models_list', []);
    await view.get('[data-test="models-refresh"]').trigger('click');
    await settle();
    expect(view.find('[data-test="models-not-running"]').exists()).toBe(true);
    expect(shell.callsOf('models_list')).toHaveLength(2);
  });
});
