import { describe, expect, it } from 'vitest';
import {
  applyAgentEvent,
  applyRecentTasks,
  applyRestore,
  createSharedState,
  versionOf,
  type SharedState,
} from '../../src/frame/shared-state';

const NOW = 1_700_000_000_000;

function stateWith(fields: Partial<SharedState>): SharedState {
  return { ...createSharedState(), ...fields };
}

describe('agent events', () => {
  it.each<[string, Partial<SharedState>, string, unknown, Partial<SharedState>]>([
    ['ws:connected sets the flag', {}, 'ws:connected', {}, { wsConnected: true }],
    ['ws:disconnected clears it', { wsConnected: true }, 'ws:disconnected', { code: null, reason: null }, { wsConnected: false }],
    ['ws:error clears it', { wsConnected: true }, 'ws:error', { message: 'unknown' }, { wsConnected: false }],
    ['ws:reconnecting clears it', { wsConnected: true }, 'ws:reconnecting', null, { wsConnected: false }],
    ['agent:meta replaces meta', { meta: { version: '0.1' } }, 'agent:meta', { version: '0.2.2' }, { meta: { version: '0.2.2' } }],
    ['agent:meta with null keeps meta an object', { meta: { version: '0.1' } }, 'agent:meta', null, { meta: { version: '0.1' } }],
    ['agent:meta with a number keeps meta', {}, 'agent:meta', 3, { meta: {} }],
    ['agent:meta with a list keeps meta', {}, 'agent:meta', ['0.2.2'], { meta: {} }],
    ['agent:status sets the identity', {}, 'agent:status', { nodeId: 'n1', nodeName: 'Box' }, { nodeId: 'n1', nodeName: 'Box' }],
    [
      'agent:status with an empty name keeps the name',
      { nodeId: 'old', nodeName: 'Kept' },
      'agent:status',
      { nodeId: 'n2', nodeName: '' },
      { nodeId: 'n2', nodeName: 'Kept' },
    ],
    ['agent:status with null changes nothing', { nodeId: 'a', nodeName: 'b' }, 'agent:status', null, { nodeId: 'a', nodeName: 'b' }],
    ['agent:status with non-text values keeps both', { nodeId: 'a' }, 'agent:status', { nodeId: 5, nodeName: {} }, { nodeId: 'a' }],
    ['agent:started does nothing', {}, 'agent:started', {}, {}],
    ['agent:error does nothing', { wsConnected: true }, 'agent:error', { error: 'x' }, { wsConnected: true }],
    ['task:assigned does nothing', {}, 'task:assigned', { task: { id: 't' } }, {}],
    ['heartbeat:ack does nothing', {}, 'heartbeat:ack', {}, {}],
  ])('%s', (_name, before, event, payload, expectedChanges) => {
    const state = stateWith(before);
    const expected = { ...stateWith(before), ...expectedChanges };
    applyAgentEvent(state, { event, payload }, NOW);
    expect(state).toEqual(expected);
  });

  it('task events put their entry first and drop the older one of the same task', () => {
    const state = createSharedState();
    applyAgentEvent(state, { event: 'task:started', payload: { taskId: 't1' } }, NOW);
    applyAgentEvent(state, { event: 'task:started', payload: { taskId: 't2' } }, NOW + 1);
    applyAgentEvent(state, { event: 'task:completed', payload: { task: { id: 't1', type: 'chat' }, durationMs: 1200 } }, NOW + 2);
    expect(state.recentTasks).toEqual([
      { taskId: 't1', type: 'chat', status: 'completed', durationMs: 1200, ts: NOW + 2 },
      { taskId: 't2', status: 'started', ts: NOW + 1 },
    ]);
  });
});

describe('restore at mount', () => {
  it.each<[string, Partial<SharedState>, unknown, Partial<SharedState>]>([
    [
      'a full answer sets all four fields',
      {},
      { meta: { version: '0.2.2' }, nodeId: 'n1', nodeName: 'Node-box', wsConnected: true },
      { meta: { version: '0.2.2' }, nodeId: 'n1', nodeName: 'Node-box', wsConnected: true },
    ],
    [
      'wsConnected false and nodeId null: flag cleared, id left empty',
      { wsConnected: true },
      { meta: { version: '0.2.2' }, nodeId: null, nodeName: 'Node-box', wsConnected: false },
      { meta: { version: '0.2.2' }, nodeName: 'Node-box', wsConnected: false },
    ],
    [
      'empty values keep what the fields held',
      { meta: { version: '0.1' }, nodeId: 'kept', nodeName: 'kept' },
      { meta: {}, nodeId: '', nodeName: '', wsConnected: 1 },
      { meta: { version: '0.1' }, nodeId: 'kept', nodeName: 'kept', wsConnected: true },
    ],
    ['a meta that is no object is not taken', {}, { meta: 'v1', wsConnected: false }, {}],
  ])('%s', (_name, before, result, expectedChanges) => {
    const state = stateWith(before);
    expect(applyRestore(state, result)).toBe(true);
    expect(state).toEqual({ ...stateWith(before), ...expectedChanges });
  });

  it.each([
    ['a connection event heard before keeps its word over the flag', false, true],
    ['the other way round as well', true, false],
  ])('%s', (_name, heardConnected, answerConnected) => {
    const state = stateWith({ wsConnected: heardConnected });
    expect(applyRestore(state, { meta: {}, nodeId: 'n1', nodeName: 'x', wsConnected: answerConnected }, true)).toBe(true);
    expect(state).toEqual(stateWith({ wsConnected: heardConnected, nodeId: 'n1', nodeName: 'x' }));
  });

  it.each([null, 'pong', 3, [true]])('the answer %j is no state and changes nothing', (result) => {
    const state = stateWith({ wsConnected: true, nodeId: 'n' });
    expect(applyRestore(state, result)).toBe(false);
    expect(state).toEqual(stateWith({ wsConnected: true, nodeId: 'n' }));
  });
});

describe('recent-task poll', () => {
  const eventEntry = { taskId: 'ev', status: 'started', ts: NOW };

  it('replaces the whole list, event entries included, in the order given', () => {
    const state = stateWith({ recentTasks: [eventEntry] });
    expect(applyRecentTasks(state, { stats: {}, tasks: [{ id: 'b1' }, { id: 'b2', status: 'completed' }] }, NOW + 5)).toBe(true);
    expect(state.recentTasks.map((t) => t.taskId)).toEqual(['b1', 'b2']);
    expect(state.recentTasks[0]?.ts).toBe(NOW + 5);
  });

  it('an empty list empties it', () => {
    const state = stateWith({ recentTasks: [eventEntry] });
    applyRecentTasks(state, { error: 'HTTP 401', stats: {}, tasks: [] }, NOW);
    expect(state.recentTasks).toEqual([]);
  });

  it.each([null, [], { tasks: null }, { tasks: {} }, { stats: {} }, 'x'])('the answer %j leaves the list alone', (result) => {
    const state = stateWith({ recentTasks: [eventEntry] });
    expect(applyRecentTasks(state, result, NOW)).toBe(false);
    expect(state.recentTasks).toEqual([eventEntry]);
  });
});

describe('version of meta', () => {
  it.each<[Record<string, unknown>, string | undefined]>([
    [{ version: '0.2.2' }, '0.2.2'],
    [{}, undefined],
    [{ version: '' }, undefined],
    [{ version: 2 }, undefined],
  ])('%j gives %j', (meta, expected) => {
    expect(versionOf(meta)).toBe(expected);
  });
});
