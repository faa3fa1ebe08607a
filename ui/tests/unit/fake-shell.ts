// A scripted stand-in for the native shell: records every call, answers per command (a value, a bare-string
// rejection, or a deferred answer the test settles) and emits events to the registered listeners.
import type { NativeShell, ShellEvent, StopListening } from '../../src/native/shell';
import { ScriptedAnswers } from './scripted-answers';

export interface Call {
  command: string;
  args: unknown;
}

export class FakeShell extends ScriptedAnswers implements NativeShell {
  readonly calls: Call[] = [];
  /** Errors thrown by listeners; a real shell reports them and goes on with the next listener. */
  readonly listenerErrors: unknown[] = [];
  /** Event names whose registration is refused (`listen` throws). */
  readonly refused = new Set<string>();

  private readonly listeners = new Map<string, Set<(event: ShellEvent) => void>>();

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        listener({ event, payload });
      } catch (error) {
        this.listenerErrors.push(error);
      }
    }
  }

  invoke(command: string, args: Record<string, unknown> | unknown[]): Promise<unknown> {
    this.calls.push({ command, args });
    return this.respond(command) ?? Promise.reject(new Error(`no answer scripted for ${command}`));
  }

  listen(event: string, handler: (event: ShellEvent) => void): StopListening {
    if (this.refused.has(event)) throw new Error(`listening to ${event} is not permitted`);
    const set = this.listeners.get(event) ?? new Set();
    // Wrapped, so one function registered twice counts as two listeners, as in a real shell.
    const listener = (e: ShellEvent) => handler(e);
    set.add(listener);
    this.listeners.set(event, set);
    return () => set.delete(listener);
  }
}
