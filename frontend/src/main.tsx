import { render } from 'preact';
import { connectQtBridge } from './bridge';
import { startup } from './state/actions';
import { chooseView } from './state/format';
import { browserClock } from './state/frame';
import { Store } from './state/store';
import { BatchView } from './views/batch/BatchView';
import { LogView } from './views/logs/LogView';
import { loadCopyForm } from './views/main/copy_actions';
import { MainView } from './views/main/MainView';
import 'katex/dist/katex.min.css';
import './styles/app.css';

const view = chooseView(window.location.search);
document.documentElement.dataset.view = view;
const store = new Store(browserClock());
const bridge = connectQtBridge(view);
startup(store, bridge, view);
if (view === 'main') void loadCopyForm(store, bridge);

const View = view === 'logs' ? LogView : view === 'batch' ? BatchView : MainView;
render(<View store={store} bridge={bridge} />, document.getElementById('app')!);
