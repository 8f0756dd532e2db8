// How each conversation item looks. Answers are Markdown through the sanitiser; every
// other text (prompts, thinking, tool input and output, notes) is plain text.
import { renderMarkdown } from '../../lib/markdown';
import { MessageMedia } from '../media/Media';
import type { Item, PlanEntry } from './fold';
import type { PermissionRequest } from './permissions';

const TOOL_STATUS: Record<string, string> = {
  pending: '等待中',
  running: '运行中',
  in_progress: '运行中',
  completed: '已完成',
  error: '失败',
  failed: '失败',
};

const OUTCOME: Record<string, string> = {
  no_response: '无响应',
  protocol_error: '出错或已取消',
  soft_error: '服务报错',
  complete_silent: '',
  complete_ack: '',
  awaiting_input: '等待回复',
  truncated: '回答可能被截断',
};

const PLAN_STATUS: Record<string, string> = { pending: '待办', in_progress: '进行中', completed: '完成' };

function inputText(v: unknown): string {
  if (v === undefined || v === null || v === '') return '';
  return typeof v === 'string' ? v : JSON.stringify(v, null, 2);
}

function Markdown({ text }: { text: string }) {
  return <div class="conv-md" dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}

function ToolCard({ item }: { item: Item }) {
  const t = item.tool!;
  const input = inputText(t.input);
  return (
    <div class={`conv-tool status-${t.status}`} data-item={item.id}>
      <details>
        <summary>
          <span class="conv-tool-kind">{t.tool}</span>
          <span class="conv-tool-title">{t.title ?? ''}</span>
          <span class="conv-badge">{TOOL_STATUS[t.status] ?? t.status}</span>
        </summary>
        {input && (
          <div class="conv-tool-part">
            <div class="conv-label">输入</div>
            <pre>{input}</pre>
          </div>
        )}
        {t.output && (
          <div class="conv-tool-part">
            <div class="conv-label">输出</div>
            <pre>{t.output}</pre>
          </div>
        )}
        {t.error && (
          <div class="conv-tool-part">
            <div class="conv-label">错误</div>
            <pre class="error-text">{t.error}</pre>
          </div>
        )}
      </details>
    </div>
  );
}

const NOTE_LABEL: Record<string, string> = { note: '备注' };

export function ItemView({ item, workDir = '' }: { item: Item; workDir?: string }) {
  switch (item.type) {
    case 'user': {
      const outcome = item.outcome ? OUTCOME[item.outcome] ?? item.outcome : '';
      return (
        <div class="conv-user" data-item={item.id}>
          <div class="conv-user-text">{item.content}</div>
          <MessageMedia text={item.content} workDir={workDir} />
          {outcome && <div class="conv-outcome">{outcome}</div>}
        </div>
      );
    }
    case 'assistant':
      return (
        <div class={`conv-answer${item.done ? '' : ' streaming'}`} data-item={item.id}>
          <Markdown text={item.content} />
          {item.done && <MessageMedia text={item.content} workDir={workDir} />}
          {item.usage && item.usage.totalTokens > 0 && (
            <div class="conv-meta">
              tokens {item.usage.inputTokens} / {item.usage.outputTokens}
              {item.durationMs ? ` · ${(item.durationMs / 1000).toFixed(1)} 秒` : ''}
            </div>
          )}
        </div>
      );
    case 'thinking':
      return (
        <details class="conv-thinking" data-item={item.id}>
          <summary>{item.done ? '思考过程' : '思考中…'}</summary>
          <div class="conv-thinking-text">{item.content}</div>
        </details>
      );
    case 'tool':
      return item.tool ? <ToolCard item={item} /> : null;
    default:
      return (
        <div class="conv-note" data-item={item.id}>
          <span class="conv-badge">{NOTE_LABEL[item.type] ?? item.type}</span> {item.content}
        </div>
      );
  }
}

export function PlanView({ entries }: { entries: PlanEntry[] }) {
  if (entries.length === 0) return null;
  return (
    <div class="conv-plan">
      <div class="conv-label">计划</div>
      <ol>
        {entries.map((e, i) => (
          <li key={i} class={`plan-${e.status ?? 'pending'}`}>
            <span class="conv-badge">{PLAN_STATUS[e.status ?? ''] ?? e.status ?? '待办'}</span> {e.content}
          </li>
        ))}
      </ol>
    </div>
  );
}

export function PermissionCard({ req, onAnswer }: { req: PermissionRequest; onAnswer: (optionId: string) => void }) {
  const input = inputText(req.input);
  return (
    <div class="conv-permission" data-request={req.id}>
      <div class="conv-permission-title">
        需要授权：{req.title}
        {req.kind && <span class="conv-badge">{req.kind}</span>}
      </div>
      {input && <pre>{input}</pre>}
      <div class="conv-permission-actions">
        {req.options.map((o) => (
          <button key={o.optionId} class={o.kind.startsWith('allow') ? 'primary' : ''} data-option={o.optionId} onClick={() => onAnswer(o.optionId)}>
            {o.name}
          </button>
        ))}
        <button class="conv-dismiss" onClick={() => onAnswer('')}>
          忽略
        </button>
      </div>
    </div>
  );
}
