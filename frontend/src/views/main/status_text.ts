import type { RuntimeStatus } from '../../bridge/records';

export function serviceStateText(status: Pick<RuntimeStatus, 'pix2textStatus' | 'pix2textPort'>): string {
  if (status.pix2textStatus === 'Running') {
    return status.pix2textPort ? `运行中:${status.pix2textPort}` : '运行中';
  }
  if (status.pix2textStatus === 'Starting') return '启动中';
  return '已停止';
}
