// The "技能" button of a composer: a menu of the topic's skills (global ones, then the
// project's own), listed afresh at every opening. Choosing one asks the hub for the
// sentence that points the agent at the skill's file (MaterializeSkill) and hands it to
// the composer, which adds it to the prompt.
import { useRef, useState } from 'preact/hooks';
import { call, errorText } from '../../api/bridge';
import type { Skill } from '../../api/types';
import { type MenuEntry, PopupMenu } from '../../components/PopupMenu';

// The prompt with the skill's sentence added on a line of its own after what is typed.
export function withSkillSentence(draft: string, sentence: string): string {
  const typed = draft.replace(/\s+$/, '');
  return typed ? `${typed}\n${sentence}` : sentence;
}

export function skillEntries(skills: readonly Skill[], choose: (s: Skill) => void): MenuEntry[] {
  const global = skills.filter((s) => s.scope !== 'project');
  const project = skills.filter((s) => s.scope === 'project');
  const item = (s: Skill) => ({ label: `${s.icon || '⚡'} ${s.name}`, onSelect: () => choose(s) });
  const entries: MenuEntry[] = global.map(item);
  if (global.length > 0 && project.length > 0) entries.push(null);
  entries.push(...project.map(item));
  return entries;
}

export function SkillPicker(props: { topicId: string; onSentence: (sentence: string) => void; onError: (text: string) => void }) {
  const button = useRef<HTMLButtonElement>(null);
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const open = async () => {
    try {
      setSkills((await call('ListSkillsForTopic', props.topicId)) ?? []);
    } catch (e) {
      props.onError(errorText(e));
    }
  };
  const choose = async (s: Skill) => {
    try {
      props.onSentence(await call('MaterializeSkill', props.topicId, s.id));
    } catch (e) {
      props.onError(errorText(e));
    }
  };
  return (
    <>
      <button ref={button} type="button" class="skill-picker" title="选用技能" onClick={() => void open()}>
        ⚡ 技能
      </button>
      {skills && button.current && (
        <PopupMenu
          anchor={button.current}
          label="技能"
          class="skill-menu"
          entries={skills.length > 0 ? skillEntries(skills, (s) => void choose(s)) : [{ label: '还没有技能', onSelect: () => undefined }]}
          onClose={() => setSkills(null)}
        />
      )}
    </>
  );
}
