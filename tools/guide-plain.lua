-- pandoc filter for the plain-text user guide: chapter headings in capitals, so that they stand
-- out where the text has no other markup.
function Header(h)
  if h.level == 1 then
    return pandoc.walk_block(h, {
      Str = function(s) return pandoc.Str(pandoc.text.upper(s.text)) end,
      Code = function(c) return pandoc.Str(c.text) end,
    })
  end
end
