import { describe, expect, it } from 'vitest';
import { dismiss, failure, offer, offered, onError, onProgress, progress, stageText } from './update';

describe('update state', () => {
  it('names each stage of the hub progress', () => {
    expect(stageText(0)).toBe('正在下载更新… 0%');
    expect(stageText(85)).toBe('正在下载更新… 85%');
    expect(stageText(88)).toBe('正在替换程序文件，请勿关闭程序…');
    expect(stageText(100)).toBe('更新完成，正在重新启动…');
  });
  it('keeps progress rising and within 0-100, and a failure ends it', () => {
    offer({ version: '1.0.240', url: 'u', notes: '' });
    onProgress(40);
    onProgress(30); // a late event of an earlier chunk
    onProgress('x');
    expect(progress.value).toBe(40);
    onProgress(250);
    expect(progress.value).toBe(100);
    onError('下载失败: HTTP 404');
    expect(progress.value).toBeNull();
    expect(failure.value).toBe('下载失败: HTTP 404');
    dismiss();
    expect(offered.value).toBeNull();
    expect(failure.value).toBe('');
  });
});
