import { describe, expect, it, vi } from 'vitest';
import { createPageBridge, installPageBridge, packArguments } from '../../src/bridge/page-bridge';
import { FakeShell } from './fake-shell';

function quietConsole() {
  return { warn: vi.fn(), error: vi.fn() } as unknown as Console & {
    warn: ReturnType<typeof vi.fn>;
    error: ReturnType<typeof vi.fn>;
  };
}

function setup() {
  const shell = new FakeShell();
  const log = quietConsole();
  const bridge = createPageBridge(shell, log);
  return { shell, log, ...bridge };
}

describe('channel table', () => {
  // channel → command; two pairs share a command and agent_start has no channel.
  const table: [string, string][] = [
    ['agent:ping', 'agent_ping'],
    ['agent:getStatus', 'agent_get_status'],
    ['agent:getCurrentState', 'agent_get_current_state'],
    ['agent:reloadAuth', 'agent_ping'],
    ['onboarding:getState', 'onboarding_get_state'],
    ['onboarding:login', 'onboarding_login'],
    ['onboarding:registerAccount', 'onboarding_register_account'],
    ['onboarding:getHardware', 'onboarding_get_hardware'],
    ['onboarding:getHardwareSpecs', 'onboarding_get_hardware'],
    ['onboarding:checkOllama', 'onboarding_check_ollama'],
    ['onboarding:recommendModels', 'onboarding_recommend_models'],
    ['onboarding:pullModel', 'onboarding_pull_model'],
    ['onboarding:installEngine', 'onboarding_install_engine'],
    ['onboarding:complete', 'onboarding_complete'],
    ['wallet:getNativeBalance', 'wallet_get_native_balance'],
    ['wallet:requestFaucetGas', 'wallet_request_faucet_gas'],
    ['wallet:getInfo', 'wallet_get_info'],
    ['wallet:getRewardStats', 'wallet_get_reward_stats'],
    ['dashboard:getHardwareSpecs', 'dashboard_get_hardware_specs'],
    ['dashboard:getSystemMetrics', 'dashboard_get_system_metrics'],
    ['dashboard:getOllamaStatus', 'dashboard_get_ollama_status'],
    ['dashboard:getRecentTasks', 'dashboard_get_recent_tasks'],
    ['models:list', 'models_list'],
  ];

  it.each(table)('invoking %s calls %s and resolves with its answer', async (channel, command) => {
    const { shell, electron } = setup();
    shell.answer(command, { from: command });
    await expect(electron.invoke(channel)).resolves.toEqual({ from: command });
    expect(shell.calls).toEqual([{ command, args: {} }]);
  });

  it('maps no channel to agent_start, so the page cannot start the agent', async () => {
    const { shell, electron } = setup();
    for (const channel of ['agent:start', 'agent_start', 'agent:startAgent']) {
      await expect(electron.invoke(channel)).resolves.toBeNull();
    }
    expect(shell.calls).toEqual([]);
  });

  it.each([
    // channels the wallet screen asks for that no command answers
    'wallet:getStakeInfo',
    'wallet:exportKey',
    'wallet:importKey',
    // names of the table object's prototype are no channels
    'toString',
    'constructor',
    '__proto__',
    'hasOwnProperty',
    // inner event names and command names are no channels
    'ws:connected',
    'agent_ping',
    '',
  ])('an unknown channel %j resolves with null, warns and makes no native call', async (channel) => {
    const { shell, log, electron } = setup();
    await expect(electron.invoke(channel, { a: 1 })).resolves.toBeNull();
    expect(shell.calls).toEqual([]);
    expect(log.warn).toHaveBeenCalledWith(`[ipc-shim] Unknown channel: ${channel}`);
    expect(log.error).not.toHaveBeenCalled();
  });
});

describe('argument packing', () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;

  it.each<[string, string, unknown, unknown]>([
    ['no argument', 'agent_ping', undefined, {}],
    ['an object travels as a copy', 'onboarding_complete', { selectedModel: 'm' }, { selectedModel: 'm' }],
    ['a nested object is copied whole', 'onboarding_recommend_models', { hw: { memory: 16 } }, { hw: { memory: 16 } }],
    ['a list counts as an object', 'onboarding_complete', [1, 'a'], [1, 'a']],
    ['undefined and function members are dropped', 'agent_ping', { a: undefined, f: () => 1, b: 2 }, { b: 2 }],
    ['a date becomes its text', 'agent_ping', { at: new Date(0) }, { at: '1970-01-01T00:00:00.000Z' }],
    ['a text is the model name for the pull command', 'onboarding_pull_model', 'qwen2.5:3b', { model: 'qwen2.5:3b' }],
    ['a text is a value for any other command', 'onboarding_get_state', 'x', { value: 'x' }],
    ['the empty text is still a text', 'onboarding_pull_model', '', { model: '' }],
    ['a number sends nothing', 'agent_ping', 5, {}],
    ['null sends nothing', 'agent_ping', null, {}],
    ['a boolean sends nothing', 'agent_ping', true, {}],
  ])('%s', (_name, command, arg, expected) => {
    expect(packArguments(command, arg)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ['a circular object', circular],
    ['a big integer inside an object', { n: 10n }],
    ['an object whose JSON form is undefined', { toJSON: () => undefined }],
  ])('%s cannot be packed', (_name, arg) => {
    expect(() => packArguments('agent_ping', arg)).toThrow();
  });

  it('sends only the first argument after the channel', async () => {
    const { shell, electron } = setup();
    shell.answer('onboarding_pull_model', { success: true });
    await electron.invoke('onboarding:pullModel', 'llama3', 'second', { third: true });
    expect(shell.calls).toEqual([{ command: 'onboarding_pull_model', args: { model: 'llama3' } }]);
  });

  it('changing the object after the call leaves the sent arguments unchanged', async () => {
    const { shell, electron } = setup();
    shell.defer('onboarding_complete');
    const arg = { selectedModel: 'a', nested: { list: [1] } };
    void electron.invoke('onboarding:complete', arg);
    arg.selectedModel = 'b';
    arg.nested.list.push(2);
    expect(shell.calls[0]?.args).toEqual({ selectedModel: 'a', nested: { list: [1] } });
  });

  it('an argument JSON cannot encode rejects with the encoder error, logs it and calls nothing', async () => {
    const { shell, log, electron } = setup();
    const failure = electron.invoke('agent:ping', circular);
    await expect(failure).rejects.toBeInstanceOf(TypeError);
    const error = await failure.catch((e: unknown) => e);
    expect(shell.calls).toEqual([]);
    expect(log.error).toHaveBeenCalledWith('[ipc-shim] invoke agent_ping failed:', error);
  });
});

describe('invocation results', () => {
  it('a command rejection reaches the caller as the same bare text and is logged once', async () => {
    const { shell, log, electron } = setup();
    shell.reject('agent_get_current_state', 'state lock poisoned');
    await expect(electron.invoke('agent:getCurrentState')).rejects.toBe('state lock poisoned');
    expect(log.error).toHaveBeenCalledTimes(1);
    expect(log.error).toHaveBeenCalledWith('[ipc-shim] invoke agent_get_current_state failed:', 'state lock poisoned');
  });

  it('answers settle in their own order, independently of each other', async () => {
    const { shell, electron } = setup();
    const first = shell.defer('agent_get_status');
    shell.answer('agent_ping', 'pong');
    const slow = electron.invoke('agent:getStatus');
    await expect(electron.invoke('agent:ping')).resolves.toBe('pong');
    first[0]?.resolve({ wsConnected: false });
    await expect(slow).resolves.toEqual({ wsConnected: false });
  });

  it('without a native shell every call rejects with a logged error', async () => {
    const log = quietConsole();
    const { electron, agentAPI } = createPageBridge(undefined, log);
    await expect(electron.invoke('agent:ping')).rejects.toBeInstanceOf(Error);
    await expect(agentAPI.ping()).rejects.toBeInstanceOf(Error);
    expect(log.error).toHaveBeenCalledTimes(2);
    expect(() => agentAPI.onEvent(() => {})).not.toThrow();
  });

  it('ping invokes agent:ping and resolves with pong', async () => {
    const { shell, agentAPI } = setup();
    shell.answer('agent_ping', 'pong');
    await expect(agentAPI.ping()).resolves.toBe('pong');
    expect(shell.commands()).toEqual(['agent_ping']);
  });

  it('send accepts anything and never reaches the native side', () => {
    const { shell, electron } = setup();
    expect(electron.send('agent:ping', { a: 1 }, 2)).toBeUndefined();
    expect(electron.send('unknown:channel')).toBeUndefined();
    expect(shell.calls).toEqual([]);
  });
});

describe('handler registry', () => {
  it('listens to the three page events once each when the bridge is built', () => {
    const { shell } = setup();
    expect(shell.listenerCount('agent:event')).toBe(1);
    expect(shell.listenerCount('onboarding:pullProgress')).toBe(1);
    expect(shell.listenerCount('onboarding:installProgress')).toBe(1);
  });

  it('calls handlers in registration order with the emitted value, not the event record', () => {
    const { shell, electron } = setup();
    const seen: string[] = [];
    electron.on('onboarding:pullProgress', (v) => seen.push(`a:${JSON.stringify(v)}`));
    electron.on('onboarding:pullProgress', (v) => seen.push(`b:${JSON.stringify(v)}`));
    shell.emit('onboarding:pullProgress', { percent: 5 });
    expect(seen).toEqual(['a:{"percent":5}', 'b:{"percent":5}']);
  });

  it('a handler registered twice runs twice; off with it removes both; the list stays usable', () => {
    const { shell, electron } = setup();
    const twice = vi.fn();
    const other = vi.fn();
    electron.on('agent:event', twice);
    electron.on('agent:event', other);
    electron.on('agent:event', twice);
    shell.emit('agent:event', { event: 'heartbeat:ack', payload: {} });
    expect(twice).toHaveBeenCalledTimes(2);

    electron.off('agent:event', twice);
    shell.emit('agent:event', { event: 'heartbeat:ack', payload: {} });
    expect(twice).toHaveBeenCalledTimes(2);
    expect(other).toHaveBeenCalledTimes(2);

    electron.on('agent:event', twice);
    shell.emit('agent:event', { event: 'heartbeat:ack', payload: {} });
    expect(twice).toHaveBeenCalledTimes(3);
  });

  it('off without a handler drops every handler of that event only', () => {
    const { shell, electron } = setup();
    const a = vi.fn();
    const b = vi.fn();
    const install = vi.fn();
    electron.on('onboarding:pullProgress', a);
    electron.on('onboarding:pullProgress', b);
    electron.on('onboarding:installProgress', install);
    electron.off('onboarding:pullProgress');
    shell.emit('onboarding:pullProgress', {});
    shell.emit('onboarding:installProgress', {});
    expect(a).not.toHaveBeenCalled();
    expect(b).not.toHaveBeenCalled();
    expect(install).toHaveBeenCalledTimes(1);
    expect(() => electron.off('never:registered')).not.toThrow();
    expect(() => electron.off('never:registered', a)).not.toThrow();
  });

  it('a handler for an inner event name is never called: inner events arrive inside agent:event', () => {
    const { shell, electron } = setup();
    const inner = vi.fn();
    electron.on('ws:connected', inner);
    shell.emit('agent:event', { event: 'ws:connected', payload: {} });
    shell.emit('ws:connected', {});
    expect(inner).not.toHaveBeenCalled();
  });

  it('a throwing handler ends the delivery to later handlers; onEvent listeners and the next event go on', () => {
    const { shell, electron, agentAPI } = setup();
    const seen: string[] = [];
    electron.on('agent:event', () => seen.push('first'));
    electron.on('agent:event', () => {
      seen.push('thrower');
      throw new Error('handler broke');
    });
    electron.on('agent:event', () => seen.push('after'));
    agentAPI.onEvent(() => seen.push('onEvent'));

    shell.emit('agent:event', { event: 'x', payload: null });
    expect(seen).toEqual(['first', 'thrower', 'onEvent']);
    expect(shell.listenerErrors).toHaveLength(1);

    seen.length = 0;
    shell.emit('agent:event', { event: 'y', payload: null });
    expect(seen).toEqual(['first', 'thrower', 'onEvent']);
  });

  it('handlers added or removed during a delivery take effect from the next delivery', () => {
    const { shell, electron } = setup();
    const late = vi.fn();
    const removed = vi.fn();
    electron.on('agent:event', () => {
      electron.on('agent:event', late);
      electron.off('agent:event', removed);
    });
    electron.on('agent:event', removed);
    shell.emit('agent:event', {});
    expect(late).not.toHaveBeenCalled();
    expect(removed).toHaveBeenCalledTimes(1);
    shell.emit('agent:event', {});
    expect(late).toHaveBeenCalledTimes(1);
    expect(removed).toHaveBeenCalledTimes(1);
  });

  it('onEvent adds one shell listener per call, each handed the agent event object', () => {
    const { shell, agentAPI } = setup();
    const handler = vi.fn();
    expect(agentAPI.onEvent(handler)).toBeUndefined();
    agentAPI.onEvent(handler);
    expect(shell.listenerCount('agent:event')).toBe(3);
    const value = { event: 'agent:meta', payload: { version: '0.2.2' } };
    shell.emit('agent:event', value);
    expect(handler).toHaveBeenCalledTimes(2);
    expect(handler).toHaveBeenCalledWith(value);
  });

  it('a refused listener registration costs that event only, and the globals are still installed', () => {
    const shell = new FakeShell();
    shell.refused.add('onboarding:pullProgress');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const win = {} as Window;
    const { electron } = installPageBridge(win, shell);
    expect(win.electron).toBe(electron);
    expect(win.agentAPI).toBeDefined();
    expect(error).toHaveBeenCalledWith('[ipc-shim] listen onboarding:pullProgress failed:', expect.any(Error));

    const install = vi.fn();
    const pull = vi.fn();
    electron.on('onboarding:installProgress', install);
    electron.on('onboarding:pullProgress', pull);
    shell.emit('onboarding:installProgress', { stage: 'done' });
    shell.emit('onboarding:pullProgress', { percent: 1 });
    expect(install).toHaveBeenCalledWith({ stage: 'done' });
    expect(pull).not.toHaveBeenCalled();
  });
});
