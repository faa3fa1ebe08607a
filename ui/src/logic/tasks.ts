// The tasks screen's counts and row forms. Its badge table differs from the dashboard's: only "started"
// runs, and every other status reads "Rejected".
import type { RecentTask } from '../frame/recent-tasks';
import type { Badge } from './dashboard';
import { finiteOr } from './figures';

export interface TaskCounts {
  total: number;
  running: number;
  completed: number;
  failed: number;
}

/** An entry with a status outside the three counts in the total only. */
export function taskCounts(tasks: readonly Readonly<RecentTask>[]): TaskCounts {
  const count = (status: string) => tasks.filter((t) => t.status === status).length;
  return { total: tasks.length, running: count('started'), completed: count('completed'), failed: count('rejected') };
}

export function tasksBadge(status: string | undefined): Badge {
  if (status === 'started') return { text: 'Running', tone: 'amber' };
  if (status === 'completed') return { text: 'Completed', tone: 'emerald' };
  return { text: 'Rejected', tone: 'rose' };
}

/** "Duration: …ms" with the duration as it comes, or undefined for none or zero. */
export function tasksDurationText(durationMs: unknown): string | undefined {
  const ms = finiteOr(durationMs, 0);
  return ms === 0 ? undefined : `Duration: ${ms}ms`;
}
