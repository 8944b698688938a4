#!/bin/sh
# Writes fixtures/english_page.ipa: espeak-ng's IPA for generators/english_page.txt,
# one line per input line, as a corpus of the phoneme strings the text cleaner meets.
here=$(dirname "$0")
while IFS= read -r line; do
  printf '%s\n' "$line" | espeak-ng -q --ipa -v en-us | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
  echo
done < "$here/english_page.txt" > "$here/../fixtures/english_page.ipa"
