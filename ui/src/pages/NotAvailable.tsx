export function NotAvailable({ title }: { title: string }) {
  return (
    <div className="page notice-page">
      <div className="notice-card" role="status">
        <h1>{title}</h1>
        <p>此功能尚未提供，将在后续版本中推出。</p>
      </div>
    </div>
  );
}
