import { createRouter, createWebHashHistory, type RouteLocationNormalized, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router';
import Dashboard from '../screens/Dashboard.vue';
import Onboarding from '../screens/Onboarding.vue';
import Wallet from '../screens/Wallet.vue';
import Metrics from '../screens/Metrics.vue';
import Tasks from '../screens/Tasks.vue';
import Logs from '../screens/Logs.vue';
import Settings from '../screens/Settings.vue';

export const ONBOARDING_ROUTE = 'Onboarding';

// No catch-all: an unknown path shows the frame around an empty main area.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Dashboard', component: Dashboard },
  { path: '/onboarding', name: ONBOARDING_ROUTE, component: Onboarding, meta: { layout: 'blank' } },
  { path: '/wallet', name: 'Wallet', component: Wallet },
  { path: '/metrics', name: 'Metrics', component: Metrics },
  { path: '/tasks', name: 'Tasks', component: Tasks },
  { path: '/logs', name: 'Logs', component: Logs },
  { path: '/settings', name: 'Settings', component: Settings },
];

/** True when an answer of "onboarding:getState" says onboarding still has to run (null is no answer). */
export function onboardingPending(result: unknown): boolean {
  if (result === null || result === undefined) return false;
  return !(result as { completed?: unknown }).completed;
}

/**
 * Sends every navigation to the onboarding flow while onboarding is not completed. A native side that cannot
 * answer never locks the user out: a failed call lets the navigation pass, without a console line.
 */
export async function onboardingGuard(to: RouteLocationNormalized): Promise<true | string> {
  if (to.name === ONBOARDING_ROUTE) return true;
  const electron = window.electron;
  if (typeof electron?.invoke !== 'function') return true;
  try {
    const result = await electron.invoke('onboarding:getState');
    return onboardingPending(result) ? '/onboarding' : true;
  } catch {
    return true;
  }
}

export function createAppRouter(history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({ history, routes });
  router.beforeEach(onboardingGuard);
  return router;
}
