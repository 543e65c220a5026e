// Drawing a view into happy-dom's document with a hand-turned frame clock.

import { h, render, type FunctionComponent } from 'preact';
import type { FakeBridge } from '../src/bridge/fake';
import { startup } from '../src/state/actions';
import { keepAcrossReloads, type KeepStorage } from '../src/state/page_keep';
import type { ViewName } from '../src/state/format';
import { Store } from '../src/state/store';
import type { ViewProps } from '../src/views/common/context';
import { flush, ManualClock } from './helpers';

export interface Mounted {
  store: Store;
  clock: ManualClock;
  root: HTMLElement;
  // Lets answers land, then draws the frame they asked for, as often as it takes to settle.
  settle(): Promise<void>;
  $(selector: string): HTMLElement | null;
  $$<T extends HTMLElement = HTMLElement>(selector: string): T[];
  button(text: string): HTMLButtonElement;
  buttons(): HTMLButtonElement[];
  text(selector: string): string;
  unmount(): void;
}

// `storage`: where the page keeps what it must not lose when made anew, as main.tsx starts it.
export async function mount(view: ViewName, View: FunctionComponent<ViewProps>, bridge: FakeBridge, storage: KeepStorage | null = null): Promise<Mounted> {
  const clock = new ManualClock();
  const store = new Store(clock);
  const root = document.createElement('div');
  document.body.appendChild(root);
  keepAcrossReloads(store, view, storage);
  startup(store, bridge, view);
  render(h(View, { store, bridge }), root);

  const m: Mounted = {
    store,
    clock,
    root,
    async settle() {
      for (let i = 0; i < 5; i++) {
        await flush();
        clock.frame();
      }
      await flush();
    },
    $: (sel) => root.querySelector<HTMLElement>(sel),
    $$: <T extends HTMLElement = HTMLElement>(sel: string) => [...root.querySelectorAll<T>(sel)],
    buttons: () => [...root.querySelectorAll('button')],
    button(text) {
      const found = m.buttons().filter((b) => b.textContent?.trim() === text);
      if (found.length !== 1) {
        throw new Error(`expected one button "${text}", found ${found.length} among ${JSON.stringify(m.buttons().map((b) => b.textContent))}`);
      }
      return found[0];
    },
    text(sel) {
      const el = root.querySelector(sel);
      if (!el) throw new Error(`no element ${sel}`);
      return el.textContent ?? '';
    },
    unmount() {
      render(null, root);
      root.remove();
    },
  };
  await m.settle();
  return m;
}

// An answer the test releases when it wants, to look at the page while the call runs.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function typeInto(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

export function choose(select: HTMLSelectElement, value: string) {
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}
