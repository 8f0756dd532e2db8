// placeholder
export function CloseDialog() {
  return null;
}
