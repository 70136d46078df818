<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>kestrune::Form1</name>
    <message>
        <source>查找图形</source>
        <translation>Find Drawings</translation>
    </message>
    <message>
        <source>按文件名查找所选路径下的图形，双击结果即可打开。</source>
        <translation>Finds drawings by name in the folder. Double-click a drawing to open it.</translation>
    </message>
    <message>
        <source>正在查找所有目录...</source>
        <translation>Listing all folders…</translation>
    </message>
    <message>
        <source>目录查找完成，请输入搜索条件。
提示：如果想设置不搜索路径，请在点击路径详细设置！</source>
        <translation>Ready: type part of a file name.
Tip: “Subfolders…” leaves folders out.</translation>
    </message>
    <message>
        <source>已加载保存的路径。</source>
        <translation>Saved set loaded.</translation>
    </message>
    <message>
        <source>没有找到保存的路径：%1。</source>
        <translation>Saved set not found: %1.</translation>
    </message>
    <message>
        <source>正在查找，请稍候...</source>
        <translation>Searching…</translation>
    </message>
    <message>
        <source>查找完成！共找到%1个文件。用时%2毫秒</source>
        <translation>Found %1 drawings in %2 ms.</translation>
    </message>
    <message>
        <source>有%1个目录无法读取，已跳过。</source>
        <translation>Could not read %1 folders.</translation>
    </message>
    <message>
        <source>查找时有%1个目录无法读取，查找目录时有%2个，均已跳过。</source>
        <translation>Could not read %1 folders while searching, %2 while listing.</translation>
    </message>
    <message>
        <source>无法打开所选路径：%1。</source>
        <translation>Cannot open the folder: %1.</translation>
    </message>
    <message>
        <source>请检查该路径，或点击“添加/删除路径”修改。</source>
        <translation>Check the folder, or change it with “Folders…”.</translation>
    </message>
    <message>
        <source>没有可查找的目录。</source>
        <translation>No folders to search.</translation>
    </message>
    <message>
        <source>还没有搜索路径，请点击“添加/删除路径”添加。</source>
        <translation>No folders to search yet: add one with “Folders…”.</translation>
    </message>
    <message>
        <source>已读取%1个目录……</source>
        <translation>Read %1 folders…</translation>
    </message>
    <message>
        <source>正在等待无响应的目录：%1</source>
        <translation>Folder not responding: %1</translation>
    </message>
    <message>
        <source>你还没有保存过路径，请在“路径详细设置”中保存！</source>
        <translation>You have no saved sets yet. Save one in “Subfolders…”.</translation>
    </message>
    <message>
        <source>路径还没有设置，请进行设置！</source>
        <translation>No folders to search yet. Please add one.</translation>
    </message>
    <message>
        <source>请输入要搜索的文件名！</source>
        <translation>Type part of a file name to search for.</translation>
    </message>
    <message>
        <source>输入文件名</source>
        <translation>File Name</translation>
    </message>
    <message>
        <source>请选择搜索路径！</source>
        <translation>Choose a folder to search.</translation>
    </message>
    <message>
        <source>路径选择</source>
        <translation>Choose Folder</translation>
    </message>
    <message>
        <source>请选择要打开的图形！</source>
        <translation>Select the drawing to open.</translation>
    </message>
    <message>
        <source>该路径不存在</source>
        <translation>it does not exist</translation>
    </message>
    <message>
        <source>没有访问权限</source>
        <translation>permission denied</translation>
    </message>
    <message>
        <source>该路径不是文件夹</source>
        <translation>not a folder</translation>
    </message>
    <message>
        <source>设备没有准备好</source>
        <translation>the drive is not ready</translation>
    </message>
    <message>
        <source>网络位置无法连接</source>
        <translation>the network location cannot be reached</translation>
    </message>
    <message>
        <source>读取时出错</source>
        <translation>read error</translation>
    </message>
    <message>
        <source>符号链接层数过多</source>
        <translation>too many levels of symbolic links</translation>
    </message>
    <message>
        <source>路径太长</source>
        <translation>the path is too long</translation>
    </message>
    <message>
        <source>系统错误%1</source>
        <translation>system error %1</translation>
    </message>
    <message>
        <source>搜索路径</source>
        <translation>Look in</translation>
    </message>
    <message>
        <source>路径详细设置</source>
        <translation>Subfolders…</translation>
    </message>
    <message>
        <source>添加/删除路径</source>
        <translation>Folders…</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>Files</translation>
    </message>
    <message>
        <source>显示预览图像</source>
        <translation>Preview</translation>
    </message>
    <message>
        <source>查找内容</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>开始查找</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>查询设置</source>
        <translation>Options</translation>
    </message>
    <message>
        <source>使用保存的路径</source>
        <translation>Use saved set</translation>
    </message>
    <message>
        <source>后缀名</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>一个直接打开</source>
        <translation>Open if one</translation>
    </message>
    <message>
        <source>打开所选图形</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>以只读方式打开</source>
        <translation>Open read-only</translation>
    </message>
    <message>
        <source>完全匹配</source>
        <translation>Exact match</translation>
    </message>
    <message>
        <source>拼音</source>
        <translation>PY</translation>
    </message>
    <message>
        <source>也按拼音查找中文文件名，如 jzpm 或 jianzhu 可找到“建筑平面图”</source>
        <translation>PY (pinyin): also find Chinese file names by their pinyin; jzpm or jianzhu finds “建筑平面图”</translation>
    </message>
    <message>
        <source>可勾选“拼音”按拼音首字母查找。</source>
        <translation>Tick “PY” to search by pinyin initials.</translation>
    </message>
    <message>
        <source>已排除%1个目录。</source>
        <translation>%1 folders left out.</translation>
    </message>
    <message>
        <source>来自%1的索引，正在核对……</source>
        <translation>From the index of %1; checking for changes…</translation>
    </message>
    <message>
        <source>已核对，结果为最新。</source>
        <translation>Checked: the results are up to date.</translation>
    </message>
    <message>
        <source>来自本次已核对的目录，正在核对……</source>
        <translation>From the folders checked this session; checking…</translation>
    </message>
    <message>
        <source>核对用时%1秒</source>
        <translation>Checked in %1 s</translation>
    </message>
    <message>
        <source>来自团队索引。</source>
        <translation>From the team index.</translation>
    </message>
    <message>
        <source>此路径现在为空（上次有%1个目录）——网络驱动器是否已连接？</source>
        <translation>This folder is empty now (it held %1 folders when last indexed). Is the network drive connected?</translation>
    </message>
    <message>
        <source>找不到该图形，它可能已被移动或删除：
%1</source>
        <translation>The drawing is no longer there; it may have been moved or deleted:
%1</translation>
    </message>
    <message>
        <source>团队索引暂时无法使用，已改为直接读取目录。</source>
        <translation>The team index is not available; the folders were read directly.</translation>
    </message>
</context>
<context>
    <name>kestrune::Frmsetpath</name>
    <message>
        <source>设置路径</source>
        <translation>Search Folders</translation>
    </message>
    <message>
        <source>设备没有准备好！</source>
        <translation>The drive is not ready.</translation>
    </message>
    <message>
        <source>该路径不存在，请重新输入！</source>
        <translation>This folder does not exist. Check the path and try again.</translation>
    </message>
    <message>
        <source>该路径已添加，或者该路径的上级路径已添加！
如果只想添加本目录，请先移除本目录的上级目录！</source>
        <translation>This folder, or a folder above it, is already listed.
To add only this folder, first remove the one above it.</translation>
    </message>
    <message>
        <source>请选择要删除的路径！</source>
        <translation>Select the folder to remove.</translation>
    </message>
    <message>
        <source>保存文本框中路径</source>
        <translation>Add folder</translation>
    </message>
    <message>
        <source>删除所选搜索路径</source>
        <translation>Remove folder</translation>
    </message>
    <message>
        <source>返回</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>kestrune::HitMenu</name>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>以只读方式打开</source>
        <translation>Open read-only</translation>
    </message>
    <message>
        <source>打开所在文件夹</source>
        <translation>Open containing folder</translation>
    </message>
    <message>
        <source>复制完整路径</source>
        <translation>Copy full path</translation>
    </message>
    <message>
        <source>复制文件名</source>
        <translation>Copy file name</translation>
    </message>
    <message>
        <source>无法打开所在文件夹：没有可以显示它的文件管理器。</source>
        <translation>Cannot open the containing folder: no file manager is available.</translation>
    </message>
</context>
<context>
    <name>kestrune::cli</name>
    <message>
        <source>无法为图形“%1”建立只读副本，图形没有打开。</source>
        <translation>Could not make a read-only copy of the drawing “%1”; it was not opened.</translation>
    </message>
    <message>
        <source>没有可以打开图形“%1”的应用程序。</source>
        <translation>No application can open the drawing “%1”.</translation>
    </message>
    <message>
        <source>正在查找，请稍候... 已查找%1个目录，找到%2个文件</source>
        <translation>Searching… %1 folders searched, %2 drawings found</translation>
    </message>
    <message>
        <source>查找完成！共找到%1个文件。用时%2毫秒</source>
        <translation>Found %1 drawings in %2 ms.</translation>
    </message>
    <message>
        <source>有%1个目录无法读取，已跳过。</source>
        <translation>Could not read %1 folders.</translation>
    </message>
</context>
<context>
    <name>kestrune::dialogs</name>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>是(&amp;Y)</source>
        <translation>&amp;Yes</translation>
    </message>
    <message>
        <source>否(&amp;N)</source>
        <translation>&amp;No</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>kestrune::frmSetsubpath</name>
    <message>
        <source>搜索路径详细设置</source>
        <translation>Folders to Search</translation>
    </message>
    <message>
        <source>请输入你想保存的名字:</source>
        <translation>Name of the set to save:</translation>
    </message>
    <message>
        <source>输入路径名字</source>
        <translation>Set Name</translation>
    </message>
    <message>
        <source>文件&lt;Savedpath.ini&gt;已存在,里面有设置好的路径,如果要复盖以前的路径,请点&lt;Y&gt;,否则请点&lt;N&gt;,将现有路径添加到文件中.</source>
        <translation>The file Savedpath.ini already holds saved sets. Replace them with this set, or add this set to the file?</translation>
    </message>
    <message>
        <source>当前所选择路径保存完成！保存在文件“Savedpath.ini”中!</source>
        <translation>The checked folders are saved in the file “Savedpath.ini”.</translation>
    </message>
    <message>
        <source>当前所选择路径没有保存！</source>
        <translation>The checked folders were not saved.</translation>
    </message>
    <message>
        <source>名字“begin”用于分隔文件中的各组路径，请换一个名字。</source>
        <translation>The name “begin” separates the sets in the file: please choose another name.</translation>
    </message>
    <message>
        <source>无法写入文件：%1</source>
        <translation>Cannot write the file: %1</translation>
    </message>
    <message>
        <source>当前所有搜索路径</source>
        <translation>All folders to search</translation>
    </message>
    <message>
        <source>全部选择</source>
        <translation>Check all</translation>
    </message>
    <message>
        <source>全不选择</source>
        <translation>Clear all</translation>
    </message>
    <message>
        <source>说明：请将不搜索的路径前勾去掉</source>
        <translation>Untick the folders to skip.</translation>
    </message>
    <message>
        <source>保存到文件</source>
        <translation>Save to file</translation>
    </message>
    <message>
        <source>返回</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>当前共有%1条路径。</source>
        <translation>Folders: %1</translation>
    </message>
    <message>
        <source>正在保存…</source>
        <translation>Saving…</translation>
    </message>
    <message>
        <source>原来的路径已备份到“%1”。</source>
        <translation>The previous sets were kept in “%1”.</translation>
    </message>
    <message>
        <source>是(&amp;Y)</source>
        <translation>&amp;Replace</translation>
    </message>
    <message>
        <source>否(&amp;N)</source>
        <translation>&amp;Add</translation>
    </message>
    <message>
        <source>筛选路径</source>
        <translation>Filter</translation>
    </message>
    <message>
        <source>只显示包含所输入文字的路径（勾选了“拼音”时也按拼音）；隐藏的路径保留其勾选</source>
        <translation>Show only the folders whose path holds this text (by pinyin too when “PY” is ticked); hidden folders keep their marks</translation>
    </message>
</context>
<context>
    <name>kestrune::preview</name>
    <message>
        <source>格式：%1</source>
        <translation>Format: %1</translation>
    </message>
    <message>
        <source>大小：%1</source>
        <translation>Size: %1</translation>
    </message>
    <message>
        <source>修改时间：%1</source>
        <translation>Modified: %1</translation>
    </message>
    <message>
        <source>图形中没有保存预览图像</source>
        <translation>No preview stored in the drawing</translation>
    </message>
    <message>
        <source>无法读取该图形文件</source>
        <translation>This drawing file cannot be read</translation>
    </message>
    <message>
        <source>文件为空（0 字节），不是有效的图形</source>
        <translation>The file is empty (0 bytes): not a drawing</translation>
    </message>
    <message>
        <source>图形为空：模型空间中没有图元</source>
        <translation>Empty drawing: nothing in model space</translation>
    </message>
    <message>
        <source>%1 字节</source>
        <translation>%1 bytes</translation>
    </message>
</context>
</TS>
