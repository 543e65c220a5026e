// A stand-in for the page bridge in tests: answers come from per-method handlers, events are
// pushed by the test, and every call is recorded.

import { BridgeError, type Bridge, type EventHandler } from './types';

type Answer = (...args: unknown[]) => unknown | Promise<unknown>;

export class FakeBridge implements Bridge {
  readonly calls: Array<{ method: string; args: unknown[] }> = [];
  private answers = new Map<string, Answer>();
  private handlers = new Map<string, EventHandler[]>();

  // A method's answer; a thrown text or BridgeError makes the call fail with that message.
  answer(method: string, fn: Answer): this {
    this.answers.set(method, fn);
    return this;
  }

  fail(method: string, message: string): this {
    return this.answer(method, () => {
      throw new BridgeError(message);
    });
  }

  async call<T>(method: string, ...args: unknown[]): Promise<T> {
    this.calls.push({ method, args });
    const fn = this.answers.get(method);
    if (!fn) throw new BridgeError(`unknown method ${method}`);
    return (await fn(...args)) as T;
  }

  on(eventName: string, handler: EventHandler): void {
    const list = this.handlers.get(eventName) ?? [];
    list.push(handler);
    this.handlers.set(eventName, list);
  }

  emit(eventName: string, payload: unknown): void {
    for (const h of this.handlers.get(eventName) ?? []) h(payload);
  }

  subscribed(): string[] {
    return [...this.handlers.keys()];
  }

  methodsCalled(): string[] {
    return this.calls.map((c) => c.method);
  }
}
