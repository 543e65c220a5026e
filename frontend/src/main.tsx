import { render } from 'preact';
import { connectQtBridge } from './bridge';
import { startup } from './state/actions';
import { chooseView } from './state/format';
import { browserClock } from './state/frame';
import { keepAcrossReloads, pageStorage } from './state/page_keep';
import { Store } from './state/store';
import { BatchView } from './views/batch/BatchView';
import { LogView } from './views/logs/LogView';
import { loadCopyForm, loadWarmUp } from './views/main/copy_actions';
import { MainView } from './views/main/MainView';
import './styles/ui-font.css';
import './styles/app.css';

const view = chooseView(window.location.search);
document.documentElement.dataset.view = view;
const store = new Store(browserClock());
keepAcrossReloads(store, view, pageStorage(), window);
const bridge = connectQtBridge(view);
startup(store, bridge, view);
if (view === 'main') {
  void loadCopyForm(store, bridge);
  void loadWarmUp(store, bridge);
}

const View = view === 'logs' ? LogView : view === 'batch' ? BatchView : MainView;
// Drawn once the pages' CJK face is in (preloaded by index.html): text laid out before would take a
// fallback face, and with it the system's whole CJK font. A face that fails to load draws nothing
// less, only in the fallback.
void Promise.all(['400', '700'].map((weight) => document.fonts.load(`${weight} 14px "Vellumo UI"`, '助手')))
  .catch(() => [])
  .then(() => render(<View store={store} bridge={bridge} />, document.getElementById('app')!));
