import { mount } from '@vue/test-utils';
import { Server } from '@lucide/vue';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Card from '../../src/components/Card.vue';
import MetricsCard from '../../src/components/MetricsCard.vue';
import { installPageBridge } from '../../src/bridge/page-bridge';
import { onboardingGuard, onboardingPending } from '../../src/router';
import type { RouteLocationNormalized } from 'vue-router';
import { FakeShell } from './fake-shell';

describe('Card', () => {
  it('draws the default header from title, subtitle and icon', () => {
    const card = mount(Card, { props: { title: 'Node', subtitle: 'Identity', icon: Server }, slots: { default: 'body' } });
    expect(card.get('h3').text()).toBe('Node');
    expect(card.text()).toContain('Identity');
    expect(card.find('svg').exists()).toBe(true);
    expect(card.text()).toContain('body');
    expect(card.classes()).toContain('cyber-card');
    expect(card.classes()).not.toContain('cursor-pointer');
  });

  it('a filled header place replaces the whole default header; a footer is drawn only when filled', () => {
    const plain = mount(Card, { props: { title: 'T' } });
    expect(plain.findAll('.border-t')).toHaveLength(0);
    const custom = mount(Card, {
      props: { title: 'Ignored', subtitle: 'Also ignored', hover: true },
      slots: { header: '<b>Custom</b>', footer: 'Foot' },
    });
    expect(custom.find('h3').exists()).toBe(false);
    expect(custom.text()).not.toContain('Ignored');
    expect(custom.get('b').text()).toBe('Custom');
    expect(custom.get('.border-t').text()).toBe('Foot');
    expect(custom.classes()).toContain('cursor-pointer');
  });

  it('draws no header without a title or a header place', () => {
    const card = mount(Card, { slots: { default: 'only body' } });
    expect(card.find('h3').exists()).toBe(false);
    expect(card.text()).toBe('only body');
  });
});

describe('MetricsCard', () => {
  it.each<[string, Record<string, unknown>, string | undefined, string[]]>([
    ['a positive change shows a plus sign in emerald', { change: 5, changeType: 'positive' }, '+5', ['text-emerald-400']],
    ['any other change shows as given in rose', { change: '-3', changeType: 'negative' }, '-3', ['text-rose-400']],
    ['no change type counts as not positive', { change: 2 }, '2', ['text-rose-400']],
    ['no change draws no badge', {}, undefined, []],
  ])('%s', (_name, props, badge, classes) => {
    const card = mount(MetricsCard, { props: { title: 'Completed Tasks', value: 7, ...props } });
    const found = card.find('.badge-glow');
    expect(found.exists()).toBe(badge !== undefined);
    if (badge !== undefined) {
      expect(found.text()).toBe(badge);
      expect(found.classes()).toEqual(expect.arrayContaining(classes));
    }
    expect(card.get('.metric-glow').text()).toBe('7');
    expect(card.classes()).toContain('cursor-pointer');
  });

  it.each<[number, string, string]>([
    [42, '42%', '42%'],
    [150, '100%', '150%'], // the bar clips, the label shows the figure
    [-5, '0%', '-5%'],
  ])('progress %s fills %s of the bar and is labelled %s', (progress, width, label) => {
    const card = mount(MetricsCard, { props: { title: 'CPU', value: '1', description: 'load', progress } });
    const fill = card.get('.transition-\\[width\\]');
    expect((fill.element as HTMLElement).style.width).toBe(width);
    expect(card.text()).toContain(label);
    expect(card.text()).toContain('load');
  });

  it.each([undefined, NaN, Infinity])('draws no bar for progress %s', (progress) => {
    const card = mount(MetricsCard, { props: { title: 'x', value: '1', progress } });
    expect(card.find('.animate-shimmer').exists()).toBe(false);
    expect(card.text()).not.toContain('%');
  });
});

describe('route guard', () => {
  const to = (name: string | undefined) => ({ name }) as unknown as RouteLocationNormalized;

  afterEach(() => {
    delete window.electron;
    delete window.agentAPI;
  });

  it.each<[string, unknown, boolean]>([
    ['completed true lets it pass', { completed: true }, false],
    ['completed false redirects', { completed: false }, true],
    ['completed absent redirects', {}, true],
    ['completed null redirects', { completed: null }, true],
    ['no result (null) lets it pass', null, false],
  ])('%s', (_name, result, pending) => {
    expect(onboardingPending(result)).toBe(pending);
  });

  it.each<[string, string | undefined, (shell: FakeShell) => void, true | string, number]>([
    ['the onboarding route passes without asking', 'Onboarding', () => {}, true, 0],
    ['a pending onboarding redirects', 'Wallet', (s) => s.answer('onboarding_get_state', { completed: false }), '/onboarding', 1],
    ['a completed onboarding passes', 'Wallet', (s) => s.answer('onboarding_get_state', { completed: true }), true, 1],
    ['a path without a route is guarded too', undefined, (s) => s.answer('onboarding_get_state', {}), '/onboarding', 1],
    ['a failed call lets it pass', 'Tasks', (s) => s.reject('onboarding_get_state', 'down'), true, 1],
  ])('%s', async (_name, name, script, outcome, calls) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = new FakeShell();
    script(shell);
    installPageBridge(window, shell);
    await expect(onboardingGuard(to(name))).resolves.toBe(outcome);
    expect(shell.calls).toHaveLength(calls);
  });

  it('without the bridge every navigation passes', async () => {
    await expect(onboardingGuard(to('Dashboard'))).resolves.toBe(true);
  });
});
