// The main window: status, the actions, the update banner, the task notice, the error box, the
// recognition and conversion panels, the runtime path, and the progress modal over it all.

import { openWindow } from '../../state/actions';
import { useStore } from '../../state/use_store';
import type { ViewProps } from '../common/context';
import { ErrorBox } from '../common/ErrorBox';
import { useEffect, useMemo } from 'preact/hooks';
import { ConversionPanel } from './ConversionPanel';
import * as copy from './copy_actions';
import { FormulaWorkbench } from './FormulaWorkbench';
import { HistoryModel } from './history_model';
import { HistoryPanel } from './HistoryPanel';
import * as act from './main_actions';
import { ProgressModal } from './ProgressModal';
import { RecognitionPanel } from './RecognitionPanel';
import { failureSentence, offersModelRecovery } from '../../state/failure_text';
import { refreshStatus } from '../../state/actions';
import { modelFileLine, modelProgressLine } from './model_progress_text';
import { headerLine, modalKind, noticeStyle, runtimeButtonText, serviceStateText, showsModal, shownTask } from './status_text';
import { UpdateBanner } from './UpdateBanner';

function Badge({ ok, children }: { ok: boolean; children: string }) {
  return <span class={`badge ${ok ? 'ok' : 'warn'}`}>{children}</span>;
}

export function MainView({ store, bridge }: ViewProps) {
  const s = useStore(store);
  const { status, task, update, busyKind } = s;
  const busy = busyKind !== '';
  const openLog = () => openWindow(bridge, 'OpenLogWindow');
  const run = (action: typeof act.recognise) => () => void action(store, bridge);
  const panelText = copy.panelText(s);
  const history = useMemo(() => new HistoryModel(bridge), [bridge]);
  const notice = shownTask(busyKind, task, status);
  const noticeSentence = notice.status === 'error' ? failureSentence(notice.message) : '';
  const modal = modalKind(busyKind, task);
  // A fetch the page did not start (a hotkey's service start) has no modal: the notice shows it.
  const noticeModel = s.modelProgress && !showsModal(modal) ? s.modelProgress : null;
  const modelFailure = offersModelRecovery(s.errorText);
  // A hotkey or tray recognition runs without the page's lock: its updates say so.
  const ocrRunning = task.kind === '公式识别' && task.status === 'running';
  // The clipboard changes while the window is elsewhere: its note is asked for again on return.
  useEffect(() => {
    const onFocus = () => void refreshStatus(store, bridge);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [store, bridge]);

  return (
    <div class="main-page" aria-busy={busy}>
      <header class="area main-header">
        <div>
          <h1>Vellumo 助手</h1>
          <p class="meta">{headerLine(status)}</p>
        </div>
        <div class="status-strip" data-testid="status-strip">
          <Badge ok={status.pythonReady}>Python</Badge>
          <Badge ok={status.pipReady}>pip</Badge>
          <Badge ok={status.pix2textReady}>Pix2Text</Badge>
          <Badge ok={status.pix2textStatus === 'Running'}>{serviceStateText(status)}</Badge>
        </div>
      </header>

      <nav class="area actions">
        <button type="button" class="btn" disabled={busy} onClick={run(act.ensureRuntime)}>
          {runtimeButtonText(busyKind, status)}
        </button>
        <button type="button" class="btn" disabled={busy} onClick={run(act.startService)}>
          {busyKind === 'server' ? '正在启动...' : '启动识别服务'}
        </button>
        <button type="button" class="btn" disabled={busy} onClick={run(act.checkForUpdate)}>
          {busyKind === 'update' ? '正在检查...' : '检查更新'}
        </button>
        <button type="button" class="btn secondary" onClick={() => openWindow(bridge, 'OpenBatchWindow')}>
          批量转换
        </button>
        <button type="button" class="btn secondary" onClick={openLog}>
          命令日志
        </button>
        <label class="warm-up" title="程序启动后在后台启动识别服务，第一次识别不必等待">
          <input
            type="checkbox"
            checked={s.warmUp}
            onChange={(e) => void copy.chooseWarmUp(store, bridge, (e.target as HTMLInputElement).checked)}
          />
          启动时预热识别服务
        </label>
        <button type="button" class="btn primary" disabled={busy || ocrRunning} onClick={run(act.recognise)}>
          {busyKind === 'ocr' || ocrRunning ? '正在识别...' : '识别剪贴板图片'}
        </button>
        <button type="button" class="btn primary" disabled={busy} onClick={run(act.captureRegion)}>
          {busyKind === 'capture' ? '正在截图...' : '截图识别'}
        </button>
      </nav>

      {update.updateAvailable && !s.bannerDismissed ? (
        <UpdateBanner
          latestVersion={update.latestVersion}
          currentVersion={update.currentVersion || status.appVersion}
          busyKind={busyKind}
          onUpdate={run(act.performUpdate)}
          onLater={() => act.dismissBanner(store)}
        />
      ) : null}

      <div class={`area notice ${noticeStyle(notice.status)}`} data-testid="notice">
        <span class="notice-kind">{notice.kind}</span>
        <span class="notice-message" title={notice.message}>
          {noticeSentence || notice.message}
        </span>
        {noticeModel ? (
          <span class="notice-progress" data-testid="notice-progress" title={modelFileLine(noticeModel)}>
            {modelProgressLine(noticeModel)}
          </span>
        ) : null}
      </div>

      <ErrorBox
        text={s.errorText}
        dismissed={s.dismissedError}
        onDismiss={(dismissedError) => store.set({ dismissedError })}
        class={modelFailure ? 'area model-failure' : 'area'}>
        {modelFailure ? (
          <div class="error-actions">
            <button type="button" class="btn small" disabled={busy} onClick={run(act.ensureRuntime)}>
              重试
            </button>
            <button type="button" class="btn small secondary" disabled={busy} onClick={run(act.importModelPack)}>
              导入模型包
            </button>
          </div>
        ) : null}
      </ErrorBox>

      <main class="area workspace with-history">
        <div class="workspace-main">
        <RecognitionPanel
          recognition={s.recognition}
          clipboardImageOK={status.clipboardImageOK}
          recognising={busyKind === 'ocr' || ocrRunning}
          busy={busy || ocrRunning}
          onRecognise={run(act.recognise)}
          workbench={
            <FormulaWorkbench
              text={busyKind === 'ocr' || ocrRunning ? '' : panelText}
              copyForm={s.copyForm}
              copiedNote={s.copied && s.copied.of === panelText ? s.copied.note : ''}
              onText={(text) => copy.editText(store, text)}
              onCopyForm={(form) => void copy.chooseCopyForm(store, bridge, form)}
              onCopy={() => void copy.copyText(store, bridge)}
              onCopyWord={() => void copy.copyAsWord(store, bridge)}
            />
          }
        />
        <ConversionPanel
          conversion={s.conversion}
          pdfPath={s.pdfPath}
          outputFolder={s.outputFolder}
          languages={s.languages}
          converting={busyKind === 'pdf'}
          busy={busy}
          onPdfPath={(pdfPath) => store.set({ pdfPath })}
          onOutputFolder={(outputFolder) => store.set({ outputFolder })}
          onLanguages={(languages) => store.set({ languages })}
          onPickPDF={run(act.pickPDF)}
          onPickFolder={run(act.pickOutputFolder)}
          onConvert={run(act.convertPDF)}
          pageRange={s.pageRange}
          onPageRange={(pageRange) => store.set({ pageRange })}
          onOpen={(method, path) => void act.openResult(store, bridge, method, path)}
        />
        </div>
        <HistoryPanel model={history} />
      </main>

      <footer class="area runtime-path">
        <span class="label">运行环境</span>
        <span class="path">{status.runtimeRoot || status.pythonPath}</span>
      </footer>

      {showsModal(modal) ? <ProgressModal store={store} busyKind={modal} message={notice.message} onOpenLog={openLog} /> : null}
    </div>
  );
}
