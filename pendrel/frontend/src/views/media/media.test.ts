import { describe, expect, it } from 'vitest';
import { mediaRefs } from './media';

const W = '/home/u/proj';
const S = 'ssh://dev@box:2222/srv/app';

describe('mediaRefs', () => {
  const cases: { what: string; text: string; workDir?: string; want: [string, boolean][] }[] = [
    { what: 'markdown image, absolute', text: '看这里 ![图](/tmp/a.png)', want: [['/tmp/a.png', true]] },
    { what: 'markdown image, relative in work folder', text: '![chart](out/chart.jpg "title")', workDir: W, want: [[`${W}/out/chart.jpg`, true]] },
    { what: 'markdown image in angle brackets with a space', text: '![x](<./my shot.png>)', workDir: W, want: [[`${W}/my shot.png`, true]] },
    { what: 'markdown link to audio', text: '[听](/data/voice.MP3)', want: [['/data/voice.MP3', true]] },
    { what: 'bare path in prose with CJK punctuation', text: '已保存到 /tmp/plot.png。', want: [['/tmp/plot.png', false]] },
    { what: 'name right after full-width punctuation', text: '图已画好：out/chart.png。', workDir: W, want: [[`${W}/out/chart.png`, false]] },
    { what: 'bare relative name', text: 'I wrote chart.png, done.', workDir: W, want: [[`${W}/chart.png`, false]] },
    { what: 'relative name without a work folder', text: 'chart.png', want: [] },
    { what: 'relative name in an ssh:// topic', text: '生成了 `img/x.webp`', workDir: S, want: [[`${S}/img/x.webp`, false]] },
    { what: 'ssh:// path', text: 'see ssh://dev@box/tmp/y.gif', want: [['ssh://dev@box/tmp/y.gif', false]] },
    { what: 'windows path', text: '文件 C:\\Users\\a\\b.bmp 已生成', want: [['C:\\Users\\a\\b.bmp', false]] },
    { what: 'quoted attachment with a space', text: '看看 "/tmp/my pic.png" /tmp/b.wav', want: [['/tmp/my pic.png', false], ['/tmp/b.wav', false]] },
    { what: 'file:// address', text: 'file:///tmp/c%20d.png', want: [['/tmp/c d.png', false]] },
    { what: 'web addresses and data are left alone', text: '![w](https://x.org/a.png) http://h/b.png data:image/png;base64,AAA.png', want: [] },
    { what: 'home-relative and parent paths are left alone', text: '~/a.png ../b.png', workDir: W, want: [] },
    { what: 'other file types are left alone', text: '/tmp/a.txt /tmp/b.pdf main.cpp', workDir: W, want: [] },
    { what: 'each file once, in order', text: '/tmp/b.png ![a](/tmp/a.png) /tmp/b.png (/tmp/a.png)', want: [['/tmp/a.png', true], ['/tmp/b.png', false]] },
    { what: 'upper-case extension', text: '/tmp/A.PNG', want: [['/tmp/A.PNG', false]] },
    { what: 'work folder with a trailing separator', text: './x.svg', workDir: `${W}/`, want: [[`${W}/x.svg`, false]] },
  ];
  it.each(cases)('$what', ({ text, workDir, want }) => {
    expect(mediaRefs(text, workDir).map((r) => [r.path, r.explicit])).toEqual(want);
  });

  it('keeps at most twelve files', () => {
    const text = Array.from({ length: 20 }, (_, i) => `/tmp/${i}.png`).join(' ');
    expect(mediaRefs(text)).toHaveLength(12);
  });
});
