// Texts of the main view that depend on the state.

import type { RuntimeStatus } from '../../bridge/records';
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

export function runtimeButtonText(busy: BusyKind, status: Pick<RuntimeStatus, 'pythonReady' | 'pipReady' | 'pix2textReady'>): string {
  if (busy === 'runtime') return '正在修复...';
  return status.pythonReady && status.pipReady && status.pix2textReady ? '检查运行环境' : '安装/修复运行环境';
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
