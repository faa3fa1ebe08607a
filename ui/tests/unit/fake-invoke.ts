// A scripted `Invoke` for the screens' logic: per channel a value, a rejection or answers the test settles.
// An unscripted channel answers null, as a channel the bridge does not know.
import type { Invoke } from '../../src/logic/services';
import { ScriptedAnswers } from './scripted-answers';

export class FakeInvoke extends ScriptedAnswers {
  readonly calls: { channel: string; arg: unknown }[] = [];

  channels(): string[] {
    return this.calls.map((c) => c.channel);
  }

  count(channel: string): number {
    return this.calls.filter((c) => c.channel === channel).length;
  }

  readonly invoke: Invoke = (channel, arg) => {
    this.calls.push({ channel, arg });
    return this.respond(channel) ?? Promise.resolve(null);
  };
}
