// The logs screen's page-local log: what it writes on opening and on each change of the connection flag and
// of the recent-task count, and the cap on its length.
import type { RecentTask } from '../frame/recent-tasks';
import { textOr } from './figures';

/** The most lines the log holds; the oldest go first. */
export const LOG_CAP = 500;

export interface LogLine {
  /** Unique within one log, for keyed rendering. */
  id: number;
  /** The local time of day at which the line was written. */
  time: string;
  level: 'INFO';
  message: string;
}

export interface PageLog {
  write(message: string): void;
  clear(): void;
}

/** A log over `lines` (oldest first), which it changes in place; `now` is the clock. */
export function createPageLog(lines: LogLine[], now: () => Date = () => new Date()): PageLog {
  let next = 1;
  return {
    write(message) {
      lines.push({ id: next++, time: now().toLocaleTimeString(), level: 'INFO', message });
      if (lines.length > LOG_CAP) lines.splice(0, lines.length - LOG_CAP);
    },
    clear() {
      lines.splice(0, lines.length);
    },
  };
}

/** The values the log watches. */
export interface Watched {
  wsConnected: boolean;
  taskCount: number;
}

export function openingMessages(state: { wsConnected: boolean; nodeId: string }): string[] {
  const messages = ['Log viewer initialized', `Agent status: ${state.wsConnected ? 'Connected' : 'Disconnected'}`];
  if (state.nodeId !== '') messages.push(`Node ID: ${state.nodeId}`);
  return messages;
}

/** The line for a recent-task entry; a missing status, id or type reads "unknown". */
export function taskMessage(task: Readonly<RecentTask> | undefined): string {
  const t = task ?? ({} as Partial<RecentTask>);
  return `Task ${textOr(t.status, 'unknown')}: ${textOr(t.taskId, 'unknown')} (${textOr(t.type, 'unknown')})`;
}

/**
 * The lines for one update of the shared state, from the watched values before and after it: at most one
 * per value, none for a value that came back to where it was.
 */
export function transitionMessages(before: Watched, after: Watched, firstTask: Readonly<RecentTask> | undefined): string[] {
  const messages: string[] = [];
  if (!before.wsConnected && after.wsConnected) messages.push('WebSocket connected to backend');
  if (before.wsConnected && !after.wsConnected) messages.push('WebSocket disconnected');
  if (after.taskCount > before.taskCount) messages.push(taskMessage(firstTask));
  return messages;
}
