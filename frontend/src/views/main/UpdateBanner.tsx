import type { BusyKind } from '../../state/store';

export function UpdateBanner({
  latestVersion,
  currentVersion,
  busyKind,
  onUpdate,
  onLater,
}: {
  latestVersion: string;
  currentVersion: string;
  busyKind: BusyKind;
  onUpdate: () => void;
  onLater: () => void;
}) {
  const downloading = busyKind === 'performUpdate';
  return (
    <section class="area update-banner" data-testid="update-banner">
      <div class="update-text">
        <div class="title">{`发现新版本 ${latestVersion}`}</div>
        <div class="update-sub">{`当前 ${currentVersion}，点击「立即更新」下载并自动安装`}</div>
      </div>
      <div class="update-buttons">
        <button type="button" class="btn primary" disabled={busyKind !== ''} onClick={onUpdate}>
          {downloading ? '正在下载...' : '立即更新'}
        </button>
        <button type="button" class="btn secondary" disabled={downloading} onClick={onLater}>
          稍后
        </button>
      </div>
    </section>
  );
}
