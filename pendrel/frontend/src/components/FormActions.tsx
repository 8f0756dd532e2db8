// The row of buttons at the foot of a dialog or form: first the one that leaves without
// acting ("取消", or "关闭" where nothing is pending), then the actions, the main one last.
// An action without onClick is the submit button of the form it stands in. The error of
// the last failed action, if given, stands right above the row.
//
//   <FormActions onCancel={props.onClose} actions={[{ label: '保存', disabled: busy }]} />
export interface FormAction {
  label: string;
  onClick?: () => void;
  disabled?: boolean;
  class?: string; // "danger" for an action that deletes or clears
}

export function FormActions(props: { onCancel?: () => void; cancelLabel?: string; actions?: FormAction[]; error?: string }) {
  return (
    <>
      {props.error && <div class="error-text">{props.error}</div>}
      <div class="actions">
        {props.onCancel && (
          <button type="button" onClick={props.onCancel}>
            {props.cancelLabel ?? '取消'}
          </button>
        )}
        {props.actions?.map((a) => (
          <button key={a.label} type={a.onClick ? 'button' : 'submit'} class={a.class} disabled={a.disabled} onClick={a.onClick}>
            {a.label}
          </button>
        ))}
      </div>
    </>
  );
}
