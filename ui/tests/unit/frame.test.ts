// The page frame mounted whole: the real bridge over a fake native shell, a memory-history router with the
// real routes and guard, and fake timers for the two polls.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryHistory, type Router } from 'vue-router';
import { installPageBridge } from '../../src/bridge/page-bridge';
import App from '../../src/components/App.vue';
import { createAppRouter } from '../../src/router';
import { FakeShell } from './fake-shell';

let wrapper: VueWrapper | undefined;

function nativeSide(): FakeShell {
  return new FakeShell()
    .answer('onboarding_get_state', { completed: true })
    .answer('agent_get_current_state', { meta: { version: '0.2.2' }, nodeId: 'n-1', nodeName: 'Node-box', wsConnected: false })
    .answer('dashboard_get_recent_tasks', { stats: {}, tasks: [] })
    .answer('wallet_get_reward_stats', { data: { totalEarned: 0 }, ok: true });
}

async function mountFrame(shell: FakeShell, path = '/'): Promise<{ router: Router; shell: FakeShell }> {
  installPageBridge(window, shell);
  const history = createMemoryHistory();
  // The router's first navigation goes to the history's location, as it does to the address in the page.
  history.replace(path);
  const router = createAppRouter(history);
  wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body });
  await settle();
  return { router, shell };
}

/** Lets every pending answer and the rendering that follows it run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises();
}

function view(): VueWrapper {
  if (!wrapper) throw new Error('not mounted');
  return wrapper;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2031-03-04T05:06:07Z'));
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  // The dashboard asks the engine itself when the native side cannot tell; here the engine never answers.
  vi.stubGlobal('fetch', () => Promise.reject(new TypeError('no engine in unit tests')));
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('mount sequence', () => {
  it('checks onboarding, then restores the agent state, then fetches the recent tasks', async () => {
    const shell = nativeSide();
    const onboarding = shell.defer('onboarding_get_state');
    await mountFrame(shell);
    // The frame's own calls; the top bar and the dashboard make theirs beside them.
    const frameCommands = ['onboarding_get_state', 'agent_get_current_state', 'dashboard_get_recent_tasks'];
    const commands = () => shell.commands().filter((c) => frameCommands.includes(c));
    // The guard's call and the frame's own; nothing further until the frame's has been answered.
    expect(commands()).toEqual(['onboarding_get_state', 'onboarding_get_state']);

    for (const answer of onboarding) answer.resolve({ completed: true });
    await settle();
    expect(commands()).toEqual(['onboarding_get_state', 'onboarding_get_state', 'agent_get_current_state', 'dashboard_get_recent_tasks']);
    expect(console.log).toHaveBeenCalledWith('[App] Restoring agent state:', {
      meta: { version: '0.2.2' },
      nodeId: 'n-1',
      nodeName: 'Node-box',
      wsConnected: false,
    });
  });

  it('shows the version badge and the node fields after the restore', async () => {
    await mountFrame(nativeSide());
    expect(view().get('[data-test="version-badge"]').text()).toBe('v0.2.2');
    expect(view().get('[data-test="node-id"]').text()).toBe('n-1');
    expect(view().get('[data-test="node-name"]').text()).toBe('Node-box');
    expect(view().get('[data-test="connection-badge"]').text()).toBe('Disconnected');
  });

  it('draws no version badge while meta holds no version', async () => {
    await mountFrame(nativeSide().answer('agent_get_current_state', { meta: {}, nodeId: null, nodeName: 'x', wsConnected: true }));
    expect(view().find('[data-test="version-badge"]').exists()).toBe(false);
    expect(view().get('[data-test="connection-badge"]').text()).toBe('Connected');
    expect(view().get('[data-test="node-id"]').text()).toBe('Waiting for server...');
  });

  // Regression: a page loaded afresh while the backend was down showed "Connected", as the restore's flag
  // says only that an agent is stored. The native side tells such a page the connection's state as soon as
  // it is ready, which is while the onboarding check is still under way: that news stands over the restore.
  it('keeps a connection event that came before the restore answered over the restore\'s flag', async () => {
    const shell = nativeSide().answer('agent_get_current_state', { meta: {}, nodeId: 'n-1', nodeName: 'x', wsConnected: true });
    const onboarding = shell.defer('onboarding_get_state');
    await mountFrame(shell);
    shell.emit('agent:event', { event: 'ws:disconnected', payload: { code: null, reason: null } });
    for (const answer of onboarding) answer.resolve({ completed: true });
    await settle();
    expect(view().get('[data-test="node-id"]').text()).toBe('n-1');
    expect(view().get('[data-test="connection-badge"]').text()).toBe('Disconnected');

    shell.emit('agent:event', { event: 'ws:connected', payload: {} });
    await settle();
    expect(view().get('[data-test="connection-badge"]').text()).toBe('Connected');
  });

  // Regression: after onboarding the agent registered while the frame was mounted, and the dashboard showed
  // "Waiting for server..." as the node id until the next launch.
  it('reads the node identity again when the agent has started', async () => {
    const shell = nativeSide().answer('agent_get_current_state', { meta: {}, nodeId: null, nodeName: 'Node-box', wsConnected: false });
    await mountFrame(shell);
    expect(view().get('[data-test="node-id"]').text()).toBe('Waiting for server...');
    shell.answer('agent_get_current_state', { meta: {}, nodeId: 'n-new', nodeName: 'Node-box', wsConnected: true });
    shell.emit('agent:event', { event: 'agent:started', payload: {} });
    await settle();
    expect(view().get('[data-test="node-id"]').text()).toBe('n-new');
    expect(view().get('[data-test="node-name"]').text()).toBe('Node-box');
  });

  it('starts polling only after the restore has returned, then every 10 s until unmounted', async () => {
    const shell = nativeSide();
    const restore = shell.defer('agent_get_current_state');
    await mountFrame(shell);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(0);

    restore[0]?.resolve({ wsConnected: true });
    await settle();
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(4);

    view().unmount();
    wrapper = undefined;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(4);
  });

  it('starts no poll when the frame is gone before the restore returns', async () => {
    const shell = nativeSide();
    const restore = shell.defer('agent_get_current_state');
    await mountFrame(shell);
    view().unmount();
    wrapper = undefined;
    restore[0]?.resolve({});
    await settle();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.callsOf('dashboard_get_recent_tasks')).toHaveLength(1);
  });

  it('each failed call writes its warning and the sequence goes on', async () => {
    const shell = nativeSide()
      .reject('onboarding_get_state', 'no state')
      .reject('agent_get_current_state', 'no agent')
      .reject('dashboard_get_recent_tasks', 'no tasks');
    await mountFrame(shell);
    expect(console.warn).toHaveBeenCalledWith('[App] Failed to check onboarding state:', 'no state');
    expect(console.warn).toHaveBeenCalledWith('[App] Failed to restore agent state:', 'no agent');
    expect(console.warn).toHaveBeenCalledWith('[App] Failed to fetch recent tasks:', 'no tasks');
    // The guard let the navigation pass: the dashboard shows inside the full frame.
    expect(view().find('aside').exists()).toBe(true);
    expect(view().text()).toContain('Monitor your node performance');
  });

  it('sends the page to the onboarding flow in the blank layout while onboarding is not completed', async () => {
    const { router, shell } = await mountFrame(nativeSide().answer('onboarding_get_state', { completed: false }), '/tasks');
    expect(router.currentRoute.value.name).toBe('Onboarding');
    expect(view().find('aside').exists()).toBe(false);
    expect(view().find('header').exists()).toBe(false);
    expect(view().get('main').classes()).not.toContain('p-6');
    // The top bar's 60 s timer went with the top bar.
    const before = shell.callsOf('wallet_get_reward_stats').length;
    await vi.advanceTimersByTimeAsync(180_000);
    expect(shell.callsOf('wallet_get_reward_stats')).toHaveLength(before);
  });

  it('draws the full frame with an empty main area and no highlighted entry until the guard has answered', async () => {
    const shell = nativeSide();
    const onboarding = shell.defer('onboarding_get_state');
    await mountFrame(shell, '/wallet');
    expect(view().find('aside').exists()).toBe(true);
    expect(view().find('header').exists()).toBe(true);
    expect(view().get('main').text()).toBe('');
    expect(view().findAll('nav a').filter((a) => a.classes().includes('text-blue-400'))).toHaveLength(0);

    for (const answer of onboarding) answer.resolve({ completed: true });
    await settle();
    expect(view().get('main').text()).toContain('Manage your operator wallet');
  });

  it('a path without a route shows the frame around an empty main area', async () => {
    await mountFrame(nativeSide(), '/unknown');
    expect(view().find('aside').exists()).toBe(true);
    expect(view().find('header').exists()).toBe(true);
    expect(view().get('main').text()).toBe('');
  });
});

describe('agent events', () => {
  it('keep the connection badge, the version and the node name current', async () => {
    const { shell } = await mountFrame(nativeSide());
    shell.emit('agent:event', { event: 'ws:connected', payload: {} });
    await settle();
    expect(view().get('[data-test="connection-badge"]').text()).toBe('Connected');
    expect(console.log).toHaveBeenCalledWith('[App] handleAgentEvent:', 'ws:connected', {});

    shell.emit('agent:event', { event: 'agent:meta', payload: { version: '9.9.9' } });
    shell.emit('agent:event', { event: 'agent:status', payload: { nodeId: 'n-2', nodeName: '' } });
    shell.emit('agent:event', { event: 'ws:disconnected', payload: { code: 4001, reason: 'bye' } });
    await settle();
    expect(view().get('[data-test="version-badge"]').text()).toBe('v9.9.9');
    expect(view().get('[data-test="node-id"]').text()).toBe('n-2');
    expect(view().get('[data-test="node-name"]').text()).toBe('Node-box');
    expect(view().get('[data-test="connection-badge"]').text()).toBe('Disconnected');
  });

  it('payloads that are no objects never break rendering', async () => {
    const { shell } = await mountFrame(nativeSide());
    for (const event of ['agent:meta', 'agent:status', 'task:started', 'task:completed']) {
      for (const payload of [null, 42, 'text', [1]]) shell.emit('agent:event', { event, payload });
    }
    shell.emit('agent:event', null);
    shell.emit('agent:event', { payload: {} });
    await settle();
    expect(shell.listenerErrors).toEqual([]);
    expect(view().get('[data-test="version-badge"]').text()).toBe('v0.2.2');
    expect(view().findAll('[data-test="recent-tasks"] li').map((li) => li.text())).toEqual([
      expect.stringContaining('unknown'),
    ]);
  });

  it('the poll replaces entries made from events; an event after it goes on top', async () => {
    const shell = nativeSide();
    const { router } = await mountFrame(shell);
    await router.push('/');
    shell.emit('agent:event', { event: 'task:started', payload: { taskId: 'ev-1' } });
    shell.emit('agent:event', { event: 'task:completed', payload: { task: { id: 'ev-2' } } });
    await settle();
    const ids = () => view().findAll('[data-test="recent-tasks"] [data-test="task-id"]').map((s) => s.text());
    expect(ids()).toEqual(['ev-2', 'ev-1']);

    shell.answer('dashboard_get_recent_tasks', { stats: {}, tasks: [{ id: 'b-1', status: 'processing' }, { _id: 'b-2' }] });
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(ids()).toEqual(['b-1', 'b-2']);

    shell.emit('agent:event', { event: 'task:rejected', payload: { taskId: 'b-2' } });
    await settle();
    expect(ids()).toEqual(['b-2', 'b-1']);
  });

  it('shows backend text as text and an invalid time as nothing', async () => {
    const shell = nativeSide().answer('dashboard_get_recent_tasks', {
      tasks: [{ id: '<img src=x onerror="window.hacked=1"><b>bold</b>', status: 'completed', completedAt: 'not a time' }],
    });
    await mountFrame(shell);
    const row = view().get('[data-test="recent-tasks"] li');
    expect(row.text()).toContain('<b>bold</b>');
    expect(row.find('b').exists()).toBe(false);
    expect(row.find('img').exists()).toBe(false);
    expect(row.text()).not.toContain('Invalid');
  });

  it('rows with repeated or missing ids each keep their own content', async () => {
    const shell = nativeSide().answer('dashboard_get_recent_tasks', {
      tasks: [
        { id: 'same', status: 'completed' },
        { id: 'same', status: 'failed' },
        { status: 'queued' },
        { status: 'processing' },
      ],
    });
    await mountFrame(shell);
    const rows = () => view().findAll('[data-test="recent-tasks"] li').map((li) => li.text());
    expect(rows()).toEqual([
      expect.stringMatching(/^same.*Completed/),
      expect.stringMatching(/^same.*Failed/),
      expect.stringMatching(/^Failed/), // "queued" and no id
      expect.stringMatching(/^Running/), // "processing" became "started"
    ]);
    shell.answer('dashboard_get_recent_tasks', { tasks: [{ status: 'processing' }, { id: 'same', status: 'failed' }] });
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(rows()).toEqual([expect.stringMatching(/^Running/), expect.stringMatching(/^same.*Failed/)]);
  });
});

describe('top bar balance', () => {
  const amount = () => view().get('[data-test="balance"]').text();

  it('is asked for when drawn and every 60 s, and keeps its last amount on failures', async () => {
    const shell = nativeSide().answer('wallet_get_reward_stats', { data: { totalEarned: 12.5 }, ok: true });
    await mountFrame(shell);
    expect(amount()).toBe('12.5 QVX');
    expect(shell.callsOf('wallet_get_reward_stats')).toHaveLength(1);

    shell.reject('wallet_get_reward_stats', 'backend down');
    await vi.advanceTimersByTimeAsync(60_000);
    await settle();
    expect(shell.callsOf('wallet_get_reward_stats')).toHaveLength(2);
    expect(amount()).toBe('12.5 QVX');

    shell.answer('wallet_get_reward_stats', { data: { totalEarned: 'NaN' }, ok: true });
    await vi.advanceTimersByTimeAsync(60_000);
    await settle();
    expect(amount()).toBe('12.5 QVX');

    shell.answer('wallet_get_reward_stats', { data: { tokenBalance: 0.123456, totalEarned: 5 }, ok: true });
    await vi.advanceTimersByTimeAsync(59_999);
    await settle();
    expect(amount()).toBe('12.5 QVX');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(amount()).toBe('0.1235 QVX');
  });

  it('starts at 0 and stays there while no answer is ok', async () => {
    await mountFrame(nativeSide().answer('wallet_get_reward_stats', { ok: false }));
    expect(amount()).toBe('0 QVX');
    expect(view().get('[data-test="balance"]').attributes('href')).toBe('/wallet');
  });
});

describe('side bar', () => {
  it('lists the six entries in order and highlights the current route only', async () => {
    const { router } = await mountFrame(nativeSide(), '/metrics');
    const links = view().findAll('nav a');
    expect(links.map((a) => a.text())).toEqual(['Dashboard', 'Wallet', 'System Metrics', 'Tasks', 'Logs', 'Settings']);
    expect(links.map((a) => a.attributes('href'))).toEqual(['/', '/wallet', '/metrics', '/tasks', '/logs', '/settings']);
    const active = () => view().findAll('nav a').filter((a) => a.classes().includes('text-blue-400')).map((a) => a.text());
    expect(active()).toEqual(['System Metrics']);
    await router.push('/');
    await settle();
    expect(active()).toEqual(['Dashboard']);
  });

  it('shows the brand and the copyright of the current year', async () => {
    await mountFrame(nativeSide());
    const aside = view().get('aside');
    expect(aside.text()).toContain('Halvaro Node');
    expect(aside.text()).toContain('Agent Desktop');
    expect(aside.get('footer').text()).toContain('2031');
    expect(aside.findAll('.ai-particle')).toHaveLength(3);
  });
});
