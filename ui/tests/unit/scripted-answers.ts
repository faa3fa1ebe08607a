// Per-name answers for the fakes of the native side: a value, a rejection, or calls held until the test
// settles them. Both the fake shell (by command) and the fake invoke (by channel) answer this way.

export interface Deferred {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

type Answer =
  | { kind: 'value'; value: unknown }
  | { kind: 'reject'; reason: unknown }
  | { kind: 'defer'; pending: Deferred[] };

export class ScriptedAnswers {
  private readonly answers = new Map<string, Answer>();

  /** Calls of `name` resolve with a copy of `value`, so a caller cannot change the script. */
  answer(name: string, value: unknown): this {
    this.answers.set(name, { kind: 'value', value });
    return this;
  }

  reject(name: string, reason: unknown): this {
    this.answers.set(name, { kind: 'reject', reason });
    return this;
  }

  /** Calls of `name` stay pending; each call's answer is the next element of the returned list. */
  defer(name: string): Deferred[] {
    const pending: Deferred[] = [];
    this.answers.set(name, { kind: 'defer', pending });
    return pending;
  }

  /** The scripted answer to one call of `name`; undefined when nothing is scripted for it. */
  protected respond(name: string): Promise<unknown> | undefined {
    const answer = this.answers.get(name);
    switch (answer?.kind) {
      case undefined:
        return undefined;
      case 'value':
        return Promise.resolve(structuredClone(answer.value));
      case 'reject':
        return Promise.reject(answer.reason);
      case 'defer':
        return new Promise((resolve, reject) => answer.pending.push({ resolve, reject }));
    }
  }
}
