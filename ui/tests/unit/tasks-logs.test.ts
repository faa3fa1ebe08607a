import { describe, expect, it } from 'vitest';
import type { RecentTask } from '../../src/frame/recent-tasks';
import { createPageLog, LOG_CAP, openingMessages, taskMessage, transitionMessages, type LogLine } from '../../src/logic/logs';
import { taskCounts, tasksBadge, tasksDurationText } from '../../src/logic/tasks';

describe('task counts', () => {
  it('count each status; other statuses count in the total only', () => {
    const tasks = ['started', 'started', 'completed', 'rejected', 'processing', 'failed', undefined].map(
      (status, i): RecentTask => ({ taskId: `t${i}`, status, ts: 0 }),
    );
    expect(taskCounts(tasks)).toEqual({ total: 7, running: 2, completed: 1, failed: 1 });
    expect(taskCounts([])).toEqual({ total: 0, running: 0, completed: 0, failed: 0 });
  });

  it.each<[string | undefined, string, string]>([
    ['started', 'Running', 'amber'],
    ['completed', 'Completed', 'emerald'],
    ['rejected', 'Rejected', 'rose'],
    ['processing', 'Rejected', 'rose'], // unlike the dashboard, only "started" runs here
    ['failed', 'Rejected', 'rose'],
    [undefined, 'Rejected', 'rose'],
  ])('the tasks badge of %s reads %s in %s', (status, text, tone) => {
    expect(tasksBadge(status)).toEqual({ text, tone });
  });

  it.each<[unknown, string | undefined]>([
    [undefined, undefined],
    [0, undefined],
    [NaN, undefined],
    [1200, 'Duration: 1200ms'], // milliseconds as they come, also from a second on
    [12.5, 'Duration: 12.5ms'],
  ])('duration %s gives %s', (durationMs, text) => {
    expect(tasksDurationText(durationMs)).toBe(text);
  });
});

describe('page log', () => {
  it('writes INFO lines with the local time of day and keeps the newest 500', () => {
    const lines: LogLine[] = [];
    const at = new Date(2031, 2, 4, 5, 6, 7);
    const log = createPageLog(lines, () => at);
    for (let i = 1; i <= LOG_CAP + 1; i++) log.write(`line ${i}`);
    expect(lines).toHaveLength(500);
    expect(lines[0]?.message).toBe('line 2'); // the 501st dropped the first
    expect(lines.at(-1)).toEqual({ id: 501, time: at.toLocaleTimeString(), level: 'INFO', message: 'line 501' });
    expect(new Set(lines.map((l) => l.id)).size).toBe(500);

    log.clear();
    expect(lines).toEqual([]);
    log.write('after clear');
    expect(lines.map((l) => l.id)).toEqual([502]); // ids stay unique across a clear
  });

  it.each<[string, { wsConnected: boolean; nodeId: string }, string[]]>([
    ['disconnected, no node id', { wsConnected: false, nodeId: '' }, ['Log viewer initialized', 'Agent status: Disconnected']],
    ['connected with a node id', { wsConnected: true, nodeId: 'n-1' }, ['Log viewer initialized', 'Agent status: Connected', 'Node ID: n-1']],
  ])('opening lines when %s', (_name, state, messages) => {
    expect(openingMessages(state)).toEqual(messages);
  });

  const first: RecentTask = { taskId: 't9', status: 'completed', type: 'chat', ts: 0 };

  it.each<[string, [boolean, number], [boolean, number], string[]]>([
    ['nothing changed', [false, 3], [false, 3], []],
    ['connected', [false, 0], [true, 0], ['WebSocket connected to backend']],
    ['disconnected', [true, 0], [false, 0], ['WebSocket disconnected']],
    ['the list grew', [true, 2], [true, 3], ['Task completed: t9 (chat)']],
    ['a refresh from 0 to 20 writes one line', [true, 0], [true, 20], ['Task completed: t9 (chat)']],
    ['the list shrank', [true, 5], [true, 2], []],
    ['both at once, one line each', [false, 1], [true, 2], ['WebSocket connected to backend', 'Task completed: t9 (chat)']],
  ])('%s', (_name, [c0, n0], [c1, n1], messages) => {
    expect(transitionMessages({ wsConnected: c0, taskCount: n0 }, { wsConnected: c1, taskCount: n1 }, first)).toEqual(messages);
  });

  it.each<[RecentTask | undefined, string]>([
    [{ taskId: 'a', status: 'started', ts: 0 }, 'Task started: a (unknown)'], // no type
    [{ taskId: 'b', ts: 0 }, 'Task unknown: b (unknown)'], // a backend element without a status
    [{ ts: 0, type: 'm' }, 'Task unknown: unknown (m)'], // nor an id
    [undefined, 'Task unknown: unknown (unknown)'],
  ])('a task line never reads "undefined": %j', (t, message) => {
    expect(taskMessage(t)).toBe(message);
  });
});
