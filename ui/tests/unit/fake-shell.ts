// A scripted stand-in for the native shell: records every call, answers per command (a value, a bare-string
// rejection, or a deferred answer the test settles) and emits events to the registered listeners.
import type { NativeShell, ShellEvent, StopListening } from '../../src/native/shell';

export interface Call {
  command: string;
  args: unknown;
}

export interface Deferred {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

type Answer =
  | { kind: 'value'; value: unknown }
  | { kind: 'reject'; reason: unknown }
  | { kind: 'defer'; pending: Deferred[] };

export class FakeShell implements NativeShell {
  readonly calls: Call[] = [];
  /** Errors thrown by listeners; a real shell reports them and goes on with the next listener. */
  readonly listenerErrors: unknown[] = [];
  /** Event names whose registration is refused (`listen` throws). */
  readonly refused = new Set<string>();

  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(event: ShellEvent) => void>>();

  answer(command: string, value: unknown): this {
    this.answers.set(command, { kind: 'value', value });
    return this;
  }

  reject(command: string, reason: unknown): this {
    this.answers.set(command, { kind: 'reject', reason });
    return this;
  }

  /** Calls of `command` stay pending; each call's answer is the next element of the returned list. */
  defer(command: string): Deferred[] {
    const pending: Deferred[] = [];
    this.answers.set(command, { kind: 'defer', pending });
    return pending;
  }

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
    const answer = this.answers.get(command);
    if (!answer) return Promise.reject(new Error(`no answer scripted for ${command}`));
    switch (answer.kind) {
      case 'value':
        return Promise.resolve(structuredClone(answer.value));
      case 'reject':
        return Promise.reject(answer.reason);
      case 'defer':
        return new Promise((resolve, reject) => answer.pending.push({ resolve, reject }));
    }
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
