// A stand-in for the page bridge in tests and in the dev preview: answers come from per-method
// handlers, events are pushed from outside, and every call is recorded.

import {
  BridgeError,
  type ArgsOf,
  type Bridge,
  type BridgeEvents,
  type EventHandler,
  type EventName,
  type MethodName,
  type ResultOf,
} from './types';

type Answer<M extends MethodName> = (...args: ArgsOf<M>) => ResultOf<M> | Promise<ResultOf<M>>;

export class FakeBridge implements Bridge {
  readonly calls: Array<{ method: MethodName; args: unknown[] }> = [];
  private answers = new Map<MethodName, (...args: unknown[]) => unknown>();
  private handlers = new Map<EventName, Array<(payload: unknown) => void>>();

  // A method's answer; a thrown BridgeError makes the call fail with its message.
  answer<M extends MethodName>(method: M, fn: Answer<M>): this {
    this.answers.set(method, fn as (...args: unknown[]) => unknown);
    return this;
  }

  fail(method: MethodName, message: string): this {
    this.answers.set(method, () => {
      throw new BridgeError(message);
    });
    return this;
  }

  async call<M extends MethodName>(method: M, ...args: ArgsOf<M>): Promise<ResultOf<M>> {
    this.calls.push({ method, args });
    const fn = this.answers.get(method);
    if (!fn) throw new BridgeError(`unknown method ${method}`);
    return (await fn(...args)) as ResultOf<M>;
  }

  on<E extends EventName>(eventName: E, handler: EventHandler<E>): void {
    const list = this.handlers.get(eventName) ?? [];
    list.push(handler as (payload: unknown) => void);
    this.handlers.set(eventName, list);
  }

  emit<E extends EventName>(eventName: E, payload: BridgeEvents[E] | null): void {
    for (const h of this.handlers.get(eventName) ?? []) h(payload);
  }

  subscribed(): string[] {
    return [...this.handlers.keys()];
  }

  methodsCalled(): string[] {
    return this.calls.map((c) => c.method);
  }
}
