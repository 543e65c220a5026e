import type { Bridge } from '../../bridge/types';
import type { Store } from '../../state/store';

export interface ViewProps {
  store: Store;
  bridge: Bridge;
}
