// The page's side of the contract with the desktop program's native shell (see README.md beside this file).
// The page bridge is the only module that touches it; everything else goes through `window.electron` and
// `window.agentAPI`.

/** What a native event delivers to a listener: the emitted value sits in `payload`. */
export interface ShellEvent<T = unknown> {
  readonly event: string;
  readonly payload: T;
}

/** Stops one listener; calling it more than once is harmless. */
export type StopListening = () => void;

export interface NativeShell {
  /**
   * Runs the native command `command` with one JSON object of arguments. Resolves with the command's JSON
   * result; rejects with a plain string in every case, never an Error: the command's error text, or the
   * shell's own text for a failure of the shell itself (such as a command name it does not know, or a call
   * dropped without an answer).
   */
  invoke(command: string, args: Record<string, unknown> | unknown[]): Promise<unknown>;

  /**
   * Calls `handler` once for each emission of the native event `event`, in emission order, until the returned
   * function is called. The shell calls each listener on its own: a listener that throws does not keep the
   * others from running. A registration the shell refuses throws.
   */
  listen(event: string, handler: (event: ShellEvent) => void): StopListening;
}

/** The global under which the native side injects the shell, before any page script runs. */
export const SHELL_GLOBAL = '__HALVARO_SHELL__';

declare global {
  interface Window {
    [SHELL_GLOBAL]?: NativeShell;
  }
}

/** The shell the native side injected, or undefined when the page runs without one (a plain browser). */
export function injectedShell(win: Window): NativeShell | undefined {
  const shell = win[SHELL_GLOBAL];
  if (shell && typeof shell.invoke === 'function' && typeof shell.listen === 'function') {
    return shell;
  }
  return undefined;
}
