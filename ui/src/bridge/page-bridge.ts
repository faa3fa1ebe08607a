// The page's only way to the native side: `window.electron` (channels and event handlers) and
// `window.agentAPI` (agent news), built on the two functions of the native shell.
import type { NativeShell, ShellEvent } from '../native/shell';

/** Page channel → native command. Channels missing here answer null without reaching the native side. */
export const CHANNELS: ReadonlyMap<string, string> = new Map([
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
]);

/** The native events that reach the handler registry. */
export const PAGE_EVENTS = ['agent:event', 'onboarding:pullProgress', 'onboarding:installProgress'] as const;

/** The value of an `agent:event`: the inner event's name and its payload (any JSON value). */
export interface AgentEvent {
  event: string;
  payload: unknown;
}

export type EventHandler = (value: unknown) => void;

export interface ElectronApi {
  invoke(channel: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, handler: EventHandler): void;
  off(event: string, handler?: EventHandler): void;
  send(channel: string, ...args: unknown[]): void;
}

export interface AgentApi {
  ping(): Promise<unknown>;
  onEvent(handler: (value: AgentEvent) => void): void;
}

export interface PageBridge {
  electron: ElectronApi;
  agentAPI: AgentApi;
}

declare global {
  interface Window {
    electron?: ElectronApi;
    agentAPI?: AgentApi;
  }
}

const PREFIX = '[ipc-shim]';

/**
 * The argument object a command receives for the caller's first argument. Objects (lists included) travel as a
 * JSON copy, so later changes by the caller cannot reach the call and only plain data crosses; a text becomes
 * `model` for the pull command and `value` otherwise. Throws when JSON cannot encode the value.
 */
export function packArguments(command: string, arg: unknown): Record<string, unknown> | unknown[] {
  if (typeof arg === 'object' && arg !== null) {
    const text = JSON.stringify(arg);
    if (text === undefined) {
      throw new TypeError(`${command}: the argument has no JSON form`);
    }
    return JSON.parse(text) as Record<string, unknown> | unknown[];
  }
  if (typeof arg === 'string') {
    return command === 'onboarding_pull_model' ? { model: arg } : { value: arg };
  }
  return {};
}

/** Builds the two page globals over `shell`; without a shell every call rejects and no event arrives. */
export function createPageBridge(shell: NativeShell | undefined, log: Console = console): PageBridge {
  const handlers = new Map<string, EventHandler[]>();

  const listen = (event: string, deliver: (value: unknown) => void): void => {
    if (!shell) return;
    try {
      shell.listen(event, (record: ShellEvent) => deliver(record.payload));
    } catch (error) {
      log.error(`${PREFIX} listen ${event} failed:`, error);
    }
  };

  for (const event of PAGE_EVENTS) {
    listen(event, (value) => {
      // A copy, so a handler that registers or removes handlers changes only later deliveries. A handler
      // that throws ends this delivery for the handlers after it; the shell reports the error.
      for (const handler of [...(handlers.get(event) ?? [])]) {
        handler(value);
      }
    });
  }

  const electron: ElectronApi = {
    async invoke(channel: string, ...args: unknown[]): Promise<unknown> {
      const command = CHANNELS.get(channel);
      if (command === undefined) {
        log.warn(`${PREFIX} Unknown channel: ${channel}`);
        return null;
      }
      try {
        const packed = packArguments(command, args[0]);
        if (!shell) throw new Error('the native shell is not available');
        return await shell.invoke(command, packed);
      } catch (error) {
        log.error(`${PREFIX} invoke ${command} failed:`, error);
        throw error;
      }
    },
    on(event: string, handler: EventHandler): void {
      const list = handlers.get(event);
      if (list) list.push(handler);
      else handlers.set(event, [handler]);
    },
    off(event: string, handler?: EventHandler): void {
      if (handler === undefined) {
        handlers.delete(event);
        return;
      }
      const list = handlers.get(event);
      if (list) handlers.set(event, list.filter((h) => h !== handler));
    },
    send(): void {},
  };

  const agentAPI: AgentApi = {
    ping: () => electron.invoke('agent:ping'),
    onEvent(handler: (value: AgentEvent) => void): void {
      listen('agent:event', (value) => handler(value as AgentEvent));
    },
  };

  return { electron, agentAPI };
}

/** Installs the bridge's globals on `win`; done once, before the application is created. */
export function installPageBridge(win: Window, shell: NativeShell | undefined): PageBridge {
  const bridge = createPageBridge(shell);
  win.electron = bridge.electron;
  win.agentAPI = bridge.agentAPI;
  return bridge;
}
