// @vitest-environment happy-dom
// "启动时预热识别服务": the choice as the service keeps it, and a warm-up the page did not start.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import { initialState } from '../src/state/store';
import { loadWarmUp } from '../src/views/main/copy_actions';
import { MainView } from '../src/views/main/MainView';
import { mount, type Mounted } from './dom';

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const box = (p: Mounted) => p.$('.warm-up input') as HTMLInputElement;

function bridgeWith(kept: boolean, running = () => false) {
  return new FakeBridge()
    .answer('GetStatus', () => ({ ...initialState().status, pix2textStatus: running() ? 'Running' : 'Stopped' }))
    .answer('GetLogs', () => [])
    .answer('GetServiceWarmUp', () => kept)
    .answer('SetServiceWarmUp', () => null);
}

describe('the warm-up choice', () => {
  it('shows what the service keeps and hands a change to it', async () => {
    const bridge = bridgeWith(false);
    page = await mount('main', MainView, bridge);
    await loadWarmUp(page.store, bridge);
    await page.settle();
    expect(box(page).checked).toBe(false);
    box(page).click();
    await page.settle();
    expect(bridge.calls.filter((c) => c.method === 'SetServiceWarmUp').map((c) => c.args)).toEqual([[true]]);
    expect(box(page).checked).toBe(true);
  });

  it('goes back, with the error said, when the choice cannot be kept', async () => {
    const bridge = bridgeWith(true).fail('SetServiceWarmUp', '写入 settings.json 失败: No space left on device');
    page = await mount('main', MainView, bridge);
    await loadWarmUp(page.store, bridge);
    await page.settle();
    box(page).click();
    await page.settle();
    expect(box(page).checked).toBe(true);
    expect(page.store.state.errorText).toContain('No space left on device');
  });

  it('asks for the status again when a start nobody clicked for ends, so the badge follows', async () => {
    let running = false;
    const bridge = bridgeWith(true, () => running);
    page = await mount('main', MainView, bridge);
    const asked = () => bridge.methodsCalled().filter((m) => m === 'GetStatus').length;
    const before = asked();
    bridge.emit('task:update', { kind: '服务', status: 'running', message: '识别服务正在启动…' });
    await page.settle();
    expect(asked()).toBe(before);
    running = true;
    bridge.emit('task:update', { kind: '服务', status: 'ready', message: 'Pix2Text 服务已启动' });
    await page.settle();
    expect(asked()).toBe(before + 1);
    expect(page.store.state.status.pix2textStatus).toBe('Running');
  });
});
