// Texts that would break out of a string literal or a script if an answer were pasted into code.
export const hostileText = "q\"uote' back\\slash </script><script>document.title='x'</script> \u2028 \u2029 é 😀 ${x} `";
export const hostileKey = "\"\\</'>xyz-key";
// A key with a line separator inside is refused; the refusal's text comes back whole.
export const refusedKey = "tb_line\u2028sep-0001";
