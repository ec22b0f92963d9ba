// Texts that would break out of a string literal or a script if an answer were pasted into code.
export const hostileText = "q\"uote' back\\slash </script><script>document.title='x'</script> \u2028 \u2029 é 😀 ${x} `";
export const hostileKey = "\"\\</\u2028\u2029'>xyz";
