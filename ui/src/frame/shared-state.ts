// The page's shared state and the rules by which agent events, the restore at mount and the recent-task poll
// change it. `App` alone calls these; screens get a read-only view.
import type { DeepReadonly } from 'vue';
import type { AgentEvent } from '../bridge/page-bridge';
import { asRecord, taskFromBackend, taskFromEvent, TASK_EVENTS, withTaskOnTop, type RecentTask } from './recent-tasks';

export interface SharedState {
  wsConnected: boolean;
  /** Always a plain object; `version` is the program's version text when known. */
  meta: Record<string, unknown>;
  nodeId: string;
  nodeName: string;
  /** Newest first. */
  recentTasks: RecentTask[];
}

export function createSharedState(): SharedState {
  return { wsConnected: false, meta: {}, nodeId: '', nodeName: '', recentTasks: [] };
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function applyIdentity(state: SharedState, source: Readonly<Record<string, unknown>>): void {
  state.nodeId = nonEmptyText(source.nodeId) ?? state.nodeId;
  state.nodeName = nonEmptyText(source.nodeName) ?? state.nodeName;
}

/** The version text of `meta`, or undefined when it holds none. */
export function versionOf(meta: Readonly<Record<string, unknown>>): string | undefined {
  return nonEmptyText(meta.version);
}

/** The inner agent events that tell whether the connection to the backend is up. */
export const CONNECTION_EVENTS: readonly string[] = ['ws:connected', 'ws:disconnected', 'ws:error', 'ws:reconnecting'];

/**
 * Applies one inner agent event. Payloads come from the backend unchecked, so a payload that is not an object
 * changes nothing for "agent:meta" and "agent:status" and counts as an empty payload for task events.
 */
export function applyAgentEvent(state: SharedState, event: AgentEvent, now: number): void {
  const name = event.event;
  switch (name) {
    case 'ws:connected':
      state.wsConnected = true;
      return;
    case 'ws:disconnected':
    case 'ws:error':
    case 'ws:reconnecting':
      state.wsConnected = false;
      return;
    case 'agent:meta':
      if (isPlainObject(event.payload)) state.meta = event.payload;
      return;
    case 'agent:status':
      applyIdentity(state, asRecord(event.payload));
      return;
  }
  if ((TASK_EVENTS as readonly string[]).includes(name)) {
    state.recentTasks = withTaskOnTop(state.recentTasks, taskFromEvent(name, event.payload, now));
  }
}

/**
 * Applies the answer of "agent:getCurrentState"; false when there was no answer to apply. The answer's
 * `wsConnected` says whether an agent is stored, not whether its connection is up: once a connection event has
 * been heard (`connectionHeard`, such as the state the native side sends a page loaded afresh), the event's word
 * stands.
 */
export function applyRestore(state: SharedState, result: unknown, connectionHeard = false): boolean {
  if (!isPlainObject(result)) return false;
  if (!connectionHeard) state.wsConnected = Boolean(result.wsConnected);
  if (isPlainObject(result.meta) && Object.keys(result.meta).length > 0) state.meta = result.meta;
  applyIdentity(state, result);
  return true;
}

/** Replaces the recent tasks with a backend answer whose `tasks` is a list; other answers change nothing. */
export function applyRecentTasks(state: SharedState, result: unknown, now: number): boolean {
  const tasks = asRecord(result).tasks;
  if (!Array.isArray(tasks)) return false;
  state.recentTasks = tasks.map((item) => taskFromBackend(item, now));
  return true;
}

/** What every routed screen receives as its `state` input. */
export type ScreenState = DeepReadonly<SharedState>;
