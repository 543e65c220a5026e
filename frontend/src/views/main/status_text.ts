// Texts of the main view that depend on the state.

import type { RuntimeStatus, TaskUpdate } from '../../bridge/records';
import type { BusyKind } from '../../state/store';

export function serviceStateText(status: Pick<RuntimeStatus, 'pix2textStatus' | 'pix2textPort'>): string {
  if (status.pix2textStatus === 'Running') {
    return status.pix2textPort ? `运行中:${status.pix2textPort}` : '运行中';
  }
  if (status.pix2textStatus === 'Starting') return '启动中';
  return '已停止';
}

export function headerLine(status: Pick<RuntimeStatus, 'appVersion' | 'pythonVersion' | 'hotkey'>): string {
  return `v${status.appVersion || '0.1.0'} · Python ${status.pythonVersion} · 快捷键 ${status.hotkey}`;
}

type Readiness = Pick<RuntimeStatus, 'pythonReady' | 'pipReady' | 'pix2textReady'>;

export function runtimeReady(status: Readiness): boolean {
  return status.pythonReady && status.pipReady && status.pix2textReady;
}

export function runtimeButtonText(busy: BusyKind, status: Readiness): string {
  // With everything in place the button only checks: it must not claim to repair.
  if (busy === 'runtime') return runtimeReady(status) ? '正在检查...' : '正在修复...';
  return runtimeReady(status) ? '检查运行环境' : '安装/修复运行环境';
}

// The task the notice and the progress modal show. Two corrections of what the events alone say:
// a conversion's runtime step ends with "运行环境已就绪" and no conversion update follows it, so the
// conversion's own step is shown again; and before the runtime is installed the idle page names the
// first step instead of "可以开始使用".
export function shownTask(busy: BusyKind, task: TaskUpdate, status: Readiness & Pick<RuntimeStatus, 'runtimeRoot'>): TaskUpdate {
  if (busy === 'pdf' && task.kind === '运行环境' && task.status === 'ready') {
    return { kind: 'PDF 转换', status: 'running', message: '正在转换 PDF...' };
  }
  const statusKnown = status.runtimeRoot !== '';
  if (busy === '' && task.kind === '就绪' && statusKnown && !runtimeReady(status)) {
    return { kind: '第一步', status: 'ready', message: '请先点击「安装/修复运行环境」，安装 Python 与 Pix2Text（首次需要几分钟）' };
  }
  return task;
}

// An installation started by any button (a recognition or a service start on a fresh profile
// installs first) shows the progress modal too.
export function modalKind(busy: BusyKind, task: TaskUpdate): BusyKind {
  if (busy !== '' && !showsModal(busy) && task.kind === '运行环境' && task.status === 'running') return 'runtime';
  return busy;
}

// The kinds that put the progress modal over the page, with its titles.
const MODAL_TITLES: Partial<Record<BusyKind, string>> = {
  pdf: '正在转换 PDF',
  runtime: '正在准备运行环境',
  performUpdate: '正在下载新版本',
};

export function showsModal(busy: BusyKind): boolean {
  return busy in MODAL_TITLES;
}

export function modalTitle(busy: BusyKind): string {
  return MODAL_TITLES[busy] ?? '正在处理';
}

export function noticeStyle(status: string): 'error' | 'running' | 'ready' {
  if (status === 'error') return 'error';
  if (status === 'running') return 'running';
  return 'ready';
}
