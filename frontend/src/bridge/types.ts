export type EventHandler = (payload: unknown) => void;

// What the pages see of the page bridge: a call by method name with the arguments in order, and
// subscriptions to the service's named events.
export interface Bridge {
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  on(eventName: string, handler: EventHandler): void;
}

// A failed call: the message is the error text the service answered with.
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeError';
  }
}
