-- pandoc filter for the Japanese plain-text user guide, a language written without spaces: a table
-- becomes a list, one item a row, each cell on a line of its own after its column's heading, since
-- pandoc breaks a table's cells only at spaces; headings get a mark in front, as capitals do not
-- exist to make them stand out. Lines are broken afterwards by tools/guide-wrap.py.
local function text_of(blocks)
  local out = pandoc.List()
  for _, b in ipairs(blocks) do
    if b.content then
      if #out > 0 then out:insert(pandoc.Space()) end
      out:extend(b.content)
    end
  end
  return out
end

function Table(t)
  local simple = pandoc.utils.to_simple_table(t)
  local items = pandoc.List()
  for _, row in ipairs(simple.rows) do
    local inlines = pandoc.List()
    for i, cell in ipairs(row) do
      local content = text_of(cell)
      if #content > 0 then
        if #inlines > 0 then inlines:insert(pandoc.LineBreak()) end
        local heading = pandoc.utils.stringify(simple.headers[i] or {})
        if i > 1 and heading ~= "" then inlines:insert(pandoc.Str(heading .. "：")) end
        inlines:extend(content)
      end
    end
    items:insert({pandoc.Plain(inlines)})
  end
  return pandoc.BulletList(items)
end

function Header(h)
  local mark = h.level == 1 and "■ " or "◆ "
  h.content:insert(1, pandoc.Str(mark))
  return h
end
