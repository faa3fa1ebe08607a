// A scripted `Invoke` for the screens' logic: per channel a value, a rejection or answers the test settles.
// An unscripted channel answers null, as a channel the bridge does not know.
import type { Invoke } from '../../src/logic/services';
import type { Deferred } from './fake-shell';

type Answer = { kind: 'value'; value: unknown } | { kind: 'reject'; reason: unknown } | { kind: 'defer'; pending: Deferred[] };

export class FakeInvoke {
  readonly calls: { channel: string; arg: unknown }[] = [];
  private readonly answers = new Map<string, Answer>();

  answer(channel: string, value: unknown): this {
    this.answers.set(channel, { kind: 'value', value });
    return this;
  }

  reject(channel: string, reason: unknown): this {
    this.answers.set(channel, { kind: 'reject', reason });
    return this;
  }

  /** Calls of `channel` stay pending; each call's answer is the next element of the returned list. */
  defer(channel: string): Deferred[] {
    const pending: Deferred[] = [];
    this.answers.set(channel, { kind: 'defer', pending });
    return pending;
  }

  channels(): string[] {
    return this.calls.map((c) => c.channel);
  }

  count(channel: string): number {
    return this.calls.filter((c) => c.channel === channel).length;
  }

  readonly invoke: Invoke = (channel, arg) => {
    this.calls.push({ channel, arg });
    const answer = this.answers.get(channel);
    if (!answer) return Promise.resolve(null);
    switch (answer.kind) {
      case 'value':
        return Promise.resolve(structuredClone(answer.value));
      case 'reject':
        return Promise.reject(answer.reason);
      case 'defer':
        return new Promise((resolve, reject) => answer.pending.push({ resolve, reject }));
    }
  };
}
