import { describe, expect, it } from 'vitest';
import { rowKeys, taskFromBackend, taskFromEvent, withTaskOnTop, type RecentTask } from '../../src/frame/recent-tasks';

const NOW = 1_700_000_000_000;

describe('recent-task entry from a task event', () => {
  it.each<[string, string, unknown, RecentTask]>([
    [
      'identity and type from the task, duration from the payload',
      'task:completed',
      { task: { id: 't1', type: 'chat' }, durationMs: 1200 },
      { taskId: 't1', type: 'chat', status: 'completed', durationMs: 1200, ts: NOW },
    ],
    [
      'payload taskId wins over the task id; task type wins over payload type',
      'task:started',
      { taskId: 'p1', type: 'outer', task: { id: 't1', type: 'inner' } },
      { taskId: 'p1', type: 'inner', status: 'started', ts: NOW },
    ],
    [
      'an empty taskId and task type fall through to the next choice',
      'task:rejected',
      { taskId: '', type: 'embedding', task: { id: 't2', type: '' } },
      { taskId: 't2', type: 'embedding', status: 'rejected', ts: NOW },
    ],
    ['no identity at all gives "unknown" and no type', 'task:started', {}, { taskId: 'unknown', status: 'started', ts: NOW }],
    ['a null payload (a message without data) counts as empty', 'task:completed', null, { taskId: 'unknown', status: 'completed', ts: NOW }],
    ['a number payload counts as empty', 'task:completed', 7, { taskId: 'unknown', status: 'completed', ts: NOW }],
    ['a list payload counts as empty', 'task:completed', ['t9'], { taskId: 'unknown', status: 'completed', ts: NOW }],
    [
      'a task that is no object is ignored',
      'task:completed',
      { task: 'x', durationMs: 'slow' },
      { taskId: 'unknown', status: 'completed', ts: NOW },
    ],
    [
      'a numeric identity is kept as text',
      'task:completed',
      { taskId: 42, durationMs: 0 },
      { taskId: '42', status: 'completed', durationMs: 0, ts: NOW },
    ],
    [
      'an object identity is no text and falls through',
      'task:completed',
      { taskId: { x: 1 }, task: { id: 'real' } },
      { taskId: 'real', status: 'completed', ts: NOW },
    ],
  ])('%s', (_name, event, payload, expected) => {
    expect(taskFromEvent(event, payload, NOW)).toStrictEqual(expected);
  });
});

describe('recent-task entry from the backend list', () => {
  it.each<[string, unknown, RecentTask]>([
    [
      'a complete element',
      { id: 'a1', taskType: 'chat', status: 'completed', processingTimeMs: 900, rewardAmount: 0.5, completedAt: '2024-05-01T10:00:00Z', createdAt: '2024-05-01T09:59:00Z' },
      { taskId: 'a1', type: 'chat', status: 'completed', durationMs: 900, rewardAmount: 0.5, ts: '2024-05-01T10:00:00Z' },
    ],
    [
      '_id, processing and only a model name',
      { _id: 'a', status: 'processing', modelName: 'm' },
      { taskId: 'a', type: 'm', status: 'started', ts: NOW },
    ],
    ['any other status is kept', { id: 'b', status: 'failed' }, { taskId: 'b', type: 'inference', status: 'failed', ts: NOW }],
    [
      'no completedAt: the creation time, unchanged',
      { id: 'c', status: 'completed', createdAt: '2024-05-01T09:59:00Z' },
      { taskId: 'c', type: 'inference', status: 'completed', ts: '2024-05-01T09:59:00Z' },
    ],
    [
      'a reward given as text stays text, "0" included',
      { id: 'd', rewardAmount: '0' },
      { taskId: 'd', type: 'inference', rewardAmount: '0', ts: NOW },
    ],
    ['no identity: no taskId at all', { status: 'completed' }, { type: 'inference', status: 'completed', ts: NOW }],
    ['an element that is no object', null, { type: 'inference', ts: NOW }],
    [
      'non-finite or non-numeric figures are dropped',
      { id: 'e', processingTimeMs: 'fast', rewardAmount: { v: 1 }, completedAt: {} },
      { taskId: 'e', type: 'inference', ts: NOW },
    ],
  ])('%s', (_name, item, expected) => {
    expect(taskFromBackend(item, NOW)).toStrictEqual(expected);
  });
});

describe('putting an event entry on top', () => {
  const entry = (taskId: string): RecentTask => ({ taskId, status: 'started', ts: NOW });

  it('puts the new entry first and drops every older entry with its taskId', () => {
    const list = [entry('a'), entry('t1'), entry('b'), entry('t1')];
    const next = withTaskOnTop(list, { ...entry('t1'), status: 'completed' });
    expect(next.map((t) => `${t.taskId}:${t.status}`)).toEqual(['t1:completed', 'a:started', 'b:started']);
  });

  it('a second entry without identity replaces the first ("unknown" is one identity)', () => {
    const once = withTaskOnTop([], taskFromEvent('task:started', {}, NOW));
    const twice = withTaskOnTop(once, taskFromEvent('task:completed', {}, NOW + 1));
    expect(twice).toEqual([{ taskId: 'unknown', status: 'completed', ts: NOW + 1 }]);
  });

  it('the 51st new identity drops the last of 50 entries', () => {
    const full = Array.from({ length: 50 }, (_, i) => entry(`t${i}`));
    const next = withTaskOnTop(full, entry('new'));
    expect(next).toHaveLength(50);
    expect(next[0]?.taskId).toBe('new');
    expect(next[49]?.taskId).toBe('t48');
  });
});

describe('row keys', () => {
  it('are unique for repeated and missing identities and stable for an unchanged list', () => {
    const list: RecentTask[] = [
      { taskId: 'a', ts: 1 },
      { taskId: 'a', ts: 2 },
      { ts: 3 },
      { ts: 4 },
      { taskId: 'b', ts: 5 },
    ];
    const keys = rowKeys(list);
    expect(new Set(keys).size).toBe(list.length);
    expect(rowKeys(list.map((t) => ({ ...t })))).toEqual(keys);
  });

  it('an id that looks like a generated key cannot collide with one', () => {
    const keys = rowKeys([{ taskId: '#1', ts: 1 }, { ts: 2 }, { taskId: '', ts: 3 }]);
    expect(new Set(keys).size).toBe(3);
  });
});
