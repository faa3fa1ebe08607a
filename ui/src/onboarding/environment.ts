// The onboarding flow's ties to the real page: the bridge, the browser's fetch, clock and timers.
import type { ElectronApi } from '../bridge/page-bridge';
import type { Invoke, OnboardingEnv, PageEvents } from './flow';

/**
 * Invokes a channel through `window.electron`, with every object argument sent as a JSON copy so that later
 * changes to the flow's state cannot reach a call under way. Without a bridge it warns and answers null.
 */
export function createCallWrapper(win: Pick<Window, 'electron'>, log: Pick<Console, 'warn'> = console): Invoke {
  return (channel, ...args) => {
    const electron = win.electron;
    if (typeof electron?.invoke !== 'function') {
      log.warn(`[Onboarding] IPC not available: ${channel}`);
      return null;
    }
    const copies = args.map((arg) => (typeof arg === 'object' && arg !== null ? JSON.parse(JSON.stringify(arg)) : arg));
    return electron.invoke(channel, ...copies);
  };
}

function pageEvents(electron: ElectronApi | undefined): PageEvents | undefined {
  if (typeof electron?.on !== 'function' || typeof electron.off !== 'function') return undefined;
  return { on: (event, handler) => electron.on(event, handler), off: (event, handler) => electron.off(event, handler) };
}

/** The environment of the flow on the page itself. */
export function browserEnvironment(win: Window, replaceRoute: (path: string) => unknown): OnboardingEnv {
  return {
    invoke: createCallWrapper(win),
    fetch: (url, init) => win.fetch(url, { signal: init.signal }),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => win.setTimeout(resolve, ms)),
    timers: {
      every(ms, tick) {
        const handle = win.setInterval(tick, ms);
        return () => win.clearInterval(handle);
      },
      after(ms, fire) {
        const handle = win.setTimeout(fire, ms);
        return () => win.clearTimeout(handle);
      },
    },
    events: pageEvents(win.electron),
    replaceRoute,
  };
}
