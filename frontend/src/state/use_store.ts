import { useEffect, useReducer } from 'preact/hooks';
import type { LogBook } from './log_book';
import type { PageState, Store } from './store';

const bump = (n: number) => n + 1;

function useRedraw(): () => void {
  const [, dispatch] = useReducer<number, void>(bump, 0);
  return dispatch as () => void;
}

// The page state, redrawn in the frame after it changed.
export function useStore(store: Store): PageState {
  const redraw = useRedraw();
  const drawn = store.state;
  useEffect(() => {
    const off = store.subscribe(redraw);
    // A change between this draw and the subscription would otherwise go unseen.
    if (store.state !== drawn) redraw();
    return off;
  }, [store]);
  return drawn;
}

// The log, redrawn in the frame after entries arrived; only the components that show it ask.
export function useLogs(store: Store): LogBook {
  const redraw = useRedraw();
  const drawn = store.logs.version;
  useEffect(() => {
    const off = store.subscribeLogs(redraw);
    if (store.logs.version !== drawn) redraw();
    return off;
  }, [store]);
  return store.logs;
}
