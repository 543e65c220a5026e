import { useEffect, useState } from 'preact/hooks';
import type { PageState, Store } from './store';

export function useStore(store: Store): PageState {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}
