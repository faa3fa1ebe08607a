// What the screens' loading logic needs from the page, passed in so that tests can script every answer and
// every timer: the native calls, the page's own requests, the timers and the clock.

/** A native call by channel; resolves with the answer (null for no answer), rejects with the failure. */
export type Invoke = (channel: string, arg?: unknown) => Promise<unknown>;

/** The part of `fetch` the screens use. */
export type Fetch = (url: string, init: { signal: AbortSignal }) => Promise<Pick<Response, 'ok' | 'json'>>;

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

/** The page's timers, looked up at each call so that timers faked after loading are the ones used. */
export const pageTimers: Timers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

/**
 * Native calls through the page bridge. Without the bridge (no `window.electron`, or one without `invoke`)
 * every call yields null, the same as a channel the bridge does not know.
 */
export function bridgeInvoke(win: Window): Invoke {
  return (channel, arg) => {
    const electron = win.electron;
    if (typeof electron?.invoke !== 'function') return Promise.resolve(null);
    return arg === undefined ? electron.invoke(channel) : electron.invoke(channel, arg);
  };
}

/** The page's own requests, through the window's `fetch` as it is at the time of each request. */
export function pageFetch(win: Window): Fetch {
  return (url, init) => win.fetch(url, init);
}
