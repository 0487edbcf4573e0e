// Fields typed in capitals: the text turns upper case as it is typed, and the caret stays where it was.
export function capitals(input: HTMLInputElement): string {
  const upper = input.value.toUpperCase();
  if (upper !== input.value) {
    const { selectionStart: start, selectionEnd: end } = input;
    input.value = upper;
    if (start !== null && end !== null) input.setSelectionRange(start, end);
  }
  return upper;
}
